#pragma once
// The guest's calling convention for kernel exports, written once.
//
// An export is an ordinary C++ function whose signature says how the guest
// calls it; Thunk<&Function> reads its arguments from the guest stack (and
// registers), calls it, writes the result and pops what the guest's `ret n`
// would pop. KERNEL_EXPORT puts it into the export table from the file that
// implements it:
//
//   // NTSTATUS NtClose(HANDLE): one stack slot, `ret 4` plus the return address.
//   uint32_t NtClose(uint32_t handle) { ... }
//   KERNEL_EXPORT(187, NtClose);
//
//   // A LARGE_INTEGER by value takes two slots; a 64-bit result goes to edx:eax.
//   uint64_t RtlExtendedIntegerMultiply(int64_t multiplicand, int32_t multiplier);
//   KERNEL_EXPORT(281, RtlExtendedIntegerMultiply);
//
//   // Pointers are GuestPtr<T>: the guest address, typed; .get() is null for 0.
//   void KeInitializeDpc(GuestPtr<KDPC> dpc, uint32_t routine, uint32_t context);
//
//   // The first two arguments in ecx and edx (Interlocked, Kf, Obf, Iof, the
//   // byte swaps); further ones on the stack.
//   uint32_t InterlockedCompareExchange(GuestPtr<uint32_t> target, uint32_t exchange, uint32_t comparand);
//   KERNEL_EXPORT_FASTCALL(51, InterlockedCompareExchange);  // pops 8
//
//   // An X86Context& parameter receives the calling thread's context (for
//   // x86_call, the return address at esp, the fs base); it takes no slot.
//   // A trailing VarArgs makes the export cdecl-variadic: it pops 4 only.
//   uint32_t DbgPrint(X86Context& ctx, GuestPtr<const char> format, VarArgs rest);
//
// Results: void leaves eax 0; bool and types narrower than 32 bits are
// zero-extended into eax; 64-bit types fill edx:eax. The thunk writes no other
// register and never touches the x87 state or the fs base. Arguments are read
// before the call and the stack is popped after it, so an export may still
// look at its return address and may run guest code through x86_call on the
// same context (x86_call restores esp).
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kernel/export_table.h"
#include "kernel/memory.h"
#include "runtime/x86.h"

namespace kernel {

// A pointer argument: a 32-bit guest address that reads as a typed host
// pointer. T describes the guest's layout (32-bit pointers inside are u32).
template <typename T>
class GuestPtr {
 public:
  constexpr GuestPtr() = default;
  constexpr explicit GuestPtr(uint32_t address) : address_(address) {}
  uint32_t address() const { return address_; }
  T* get() const { return address_ ? reinterpret_cast<T*>(GuestBase + address_) : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return address_ != 0; }

 private:
  uint32_t address_ = 0;
};

// The variable arguments of a cdecl export: a cursor over the caller's slots
// that follow the fixed arguments.
class VarArgs {
 public:
  explicit VarArgs(uint32_t address) : next_(address) {}
  // Guest address of the next unread slot.
  uint32_t address() const { return next_; }
  uint32_t Next32() {
    const uint32_t value = ReadGuest32(next_);
    next_ += 4;
    return value;
  }
  uint64_t Next64() {
    const uint64_t low = Next32();
    return low | (uint64_t(Next32()) << 32);
  }

 private:
  uint32_t next_;
};

enum class ThunkArgs { Stack, EcxEdx };

namespace thunk_detail {

template <typename T>
inline constexpr bool kIsContext = std::is_same_v<T, X86Context&>;
template <typename T>
inline constexpr bool kIsVarArgs = std::is_same_v<std::remove_cvref_t<T>, VarArgs>;

// Guest stack slots an argument of this type occupies.
template <typename T>
constexpr uint32_t Slots() {
  if constexpr (kIsContext<T> || kIsVarArgs<T>) {
    return 0;
  } else {
    static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) <= 4 || sizeof(T) == 8),
                  "a kernel export's argument is a value of 1, 2, 4 or 8 bytes, a GuestPtr, "
                  "X86Context& or a trailing VarArgs");
    static_assert(!std::is_floating_point_v<T>, "the guest passes no floating-point arguments to the kernel");
    return sizeof(T) == 8 ? 2 : 1;
  }
}

enum class From : uint8_t { Context, Ecx, Edx, Stack, Rest };
struct Source {
  From from;
  uint32_t slot;  // first stack slot (Stack, Rest)
};

template <ThunkArgs Convention, typename... Args>
struct Layout {
  static constexpr size_t kCount = sizeof...(Args);
  static constexpr uint32_t kSlots[kCount + 1] = {Slots<Args>()..., 0};
  static constexpr bool kContext[kCount + 1] = {kIsContext<Args>..., false};
  static constexpr bool kRest[kCount + 1] = {kIsVarArgs<Args>..., false};
  static constexpr bool kWide[kCount + 1] = {(Slots<Args>() == 2)..., false};

  static constexpr std::array<Source, kCount> Sources() {
    std::array<Source, kCount> out{};
    uint32_t registers = Convention == ThunkArgs::EcxEdx ? 2 : 0;
    uint32_t slot = 0;
    for (size_t i = 0; i < kCount; ++i) {
      if (kContext[i]) {
        out[i] = {From::Context, 0};
      } else if (kRest[i]) {
        out[i] = {From::Rest, slot};
      } else if (registers > 0) {
        out[i] = {registers == 2 ? From::Ecx : From::Edx, 0};
        --registers;
      } else {
        out[i] = {From::Stack, slot};
        slot += kSlots[i];
      }
    }
    return out;
  }
  static constexpr std::array<Source, kCount> kSources = Sources();

  static constexpr uint32_t StackSlots() {
    uint32_t n = 0;
    for (size_t i = 0; i < kCount; ++i)
      if (kSources[i].from == From::Stack) n += kSlots[i];
    return n;
  }
  static constexpr bool Variadic() {
    for (const Source& s : kSources)
      if (s.from == From::Rest) return true;
    return false;
  }
  static constexpr bool RestIsLast() { return kCount == 0 || !Variadic() || kRest[kCount - 1]; }
  static constexpr bool WideInRegister() {
    for (size_t i = 0; i < kCount; ++i)
      if ((kSources[i].from == From::Ecx || kSources[i].from == From::Edx) && kWide[i]) return true;
    return false;
  }
  static_assert(RestIsLast(), "VarArgs must be an export's last parameter");
  static_assert(!WideInRegister(), "a register argument is at most 32 bits");

  // What the guest's `ret n` pops, return address included; a variadic export
  // leaves its arguments to the caller.
  static constexpr uint32_t kPop = Variadic() ? 4 : 4 + 4 * StackSlots();
};

template <typename T>
T FromBits(uint64_t bits) {
  if constexpr (std::is_same_v<T, bool>) {
    return (bits & 0xFF) != 0;  // BOOLEAN is one byte
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return static_cast<T>(bits);  // the low bytes
  } else {
    std::array<uint8_t, sizeof(T)> bytes;
    std::memcpy(bytes.data(), &bits, sizeof(T));  // little-endian: the low bytes
    return std::bit_cast<T>(bytes);
  }
}

template <typename T>
T Read(X86Context& ctx, Source source) {
  if constexpr (kIsContext<T>) {
    return ctx;
  } else if constexpr (kIsVarArgs<T>) {
    return VarArgs(ctx.esp + 4 + 4 * source.slot);
  } else {
    switch (source.from) {
      case From::Ecx: return FromBits<T>(ctx.ecx);
      case From::Edx: return FromBits<T>(ctx.edx);
      default: break;
    }
    const uint32_t address = ctx.esp + 4 + 4 * source.slot;
    uint64_t bits = ReadGuest32(address);
    if constexpr (sizeof(T) == 8) bits |= uint64_t(ReadGuest32(address + 4)) << 32;
    return FromBits<T>(bits);
  }
}

template <typename R>
void WriteResult(X86Context& ctx, const R& result) {
  if constexpr (std::is_same_v<R, bool>) {
    ctx.eax = result ? 1 : 0;
  } else {
    static_assert(std::is_trivially_copyable_v<R> && (sizeof(R) <= 4 || sizeof(R) == 8),
                  "a kernel export returns a value of at most 4 bytes, or 8 bytes in edx:eax");
    uint64_t bits = 0;
    std::memcpy(&bits, &result, sizeof(R));  // narrower results are zero-extended
    ctx.eax = uint32_t(bits);
    if constexpr (sizeof(R) == 8) ctx.edx = uint32_t(bits >> 32);
  }
}

template <auto F, ThunkArgs Convention, typename Signature>
struct Binding;

template <auto F, ThunkArgs Convention, typename R, typename... Args>
struct Binding<F, Convention, R (*)(Args...)> {
  using L = Layout<Convention, Args...>;

  template <size_t... I>
  static void Run(X86Context& ctx, std::index_sequence<I...>) {
    // List-initialisation reads the arguments left to right, all before the call.
    std::tuple<Args...> args{Read<Args>(ctx, L::kSources[I])...};
    if constexpr (std::is_void_v<R>) {
      std::apply(F, args);
      ctx.eax = 0;
    } else {
      WriteResult(ctx, std::apply(F, args));
    }
    ctx.esp += L::kPop;
  }
};

template <auto F, ThunkArgs Convention, typename R, typename... Args>
struct Binding<F, Convention, R (*)(Args...) noexcept> : Binding<F, Convention, R (*)(Args...)> {};

}  // namespace thunk_detail

// The host thunk of an export: the signature void(X86Context&, uint8_t*) that
// the export table and x86_icall call.
template <auto F, ThunkArgs Convention = ThunkArgs::Stack>
void Thunk(X86Context& ctx, uint8_t*) {
  using B = thunk_detail::Binding<F, Convention, decltype(F)>;
  B::Run(ctx, std::make_index_sequence<B::L::kCount>());
}

// Bytes the thunk of F pops (return address included); for tests and tables.
template <auto F, ThunkArgs Convention = ThunkArgs::Stack>
constexpr uint32_t kThunkPop = thunk_detail::Binding<F, Convention, decltype(F)>::L::kPop;

struct ExportRegistrar {
  ExportRegistrar(uint32_t ordinal, const char* name, X86Function thunk) {
    x86_register_kernel_function(ordinal, name, thunk);
  }
};

}  // namespace kernel

// Registers a function export under its ordinal and its own name (which must
// be the console kernel's name of that ordinal). Use at namespace scope in
// the file that implements it.
#define KERNEL_EXPORT(ordinal, function)                               \
  [[maybe_unused]] static const ::kernel::ExportRegistrar              \
      kernel_export_##ordinal{ordinal, #function, &::kernel::Thunk<&function>}

// The same for the exports that take their first two arguments in ecx and edx.
#define KERNEL_EXPORT_FASTCALL(ordinal, function)                                                   \
  [[maybe_unused]] static const ::kernel::ExportRegistrar kernel_export_##ordinal{                  \
      ordinal, #function, &::kernel::Thunk<&function, ::kernel::ThunkArgs::EcxEdx>}
