// Objects and handles: handle values, header bindings, names and the object
// exports, and what wild handles and pointers get back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel/dispatcher.h"
#include "kernel/objects.h"
#include "kernel/threads.h"
#include "tests/kernel_objects/environment.h"

namespace {

using namespace test;

constexpr uint32_t kUnmapped = 0x20000000;  // never reserved in these tests

enum : uint32_t {
  kKeInitializeEvent = 108,
  kKeSetEvent = 145,
  kNtClose = 187,
  kNtCreateEvent = 189,
  kNtCreateSemaphore = 193,
  kNtDuplicateObject = 197,
  kObReferenceObjectByHandle = 246,
  kObReferenceObjectByName = 247,
  kObfDereferenceObject = 250,
};

// A guest OBJECT_ATTRIBUTES naming `name`.
uint32_t Attributes(const std::string& name) {
  // The block holds three parts: the attributes at 0, the counted string (two 16-bit lengths and a
  // buffer pointer) at 16, and the characters at 32. GuestBlock zeroes the rest, so the other
  // attribute fields are 0 and zero bytes follow the name.
  const uint32_t block = GuestBlock(64 + uint32_t(name.size()));
  memcpy(kernel::GuestBase + block + 32, name.data(), name.size());
  kernel::WriteGuest16(block + 16, uint16_t(name.size()));
  kernel::WriteGuest16(block + 18, uint16_t(name.size()));
  Write(block + 20, block + 32);
  Write(block + 4, block + 16);  // ObjectName
  return block;
}

// Exact differences are checked, so this relies on no other thread creating handles meanwhile. If
// first is 0x1000, second is 0x1004 and the handle made after the close is 0x1008, not 0x1000.
TEST(Handles, CountUpByFourAndAreNeverReused) {
  auto object = std::make_shared<kernel::Object>(kernel::ObjectKind::Event);
  const uint32_t first = kernel::CreateHandle(object);
  const uint32_t second = kernel::CreateHandle(object);
  EXPECT_GE(first, 0x1000u);
  EXPECT_EQ(second, first + 4);
  EXPECT_TRUE(kernel::CloseHandle(first));
  EXPECT_FALSE(kernel::CloseHandle(first));
  EXPECT_EQ(kernel::LookupHandle(first), nullptr);
  // Closing one handle leaves the object's other handles working.
  EXPECT_EQ(kernel::LookupHandle(second), object);
  EXPECT_EQ(kernel::CreateHandle(object), second + 4) << "a closed value is not given out again";
}

TEST(Handles, CloseAndDuplicateThroughTheExports) {
  OnKernelThread([](X86Context& ctx) {
    auto object = std::make_shared<kernel::Object>(kernel::ObjectKind::Event);
    const uint32_t handle = kernel::CreateHandle(object);
    const uint32_t out = GuestBlock(16);
    EXPECT_EQ(CallExport(ctx, kNtClose, 8, handle), 0u);
    // 0xC0000008 is STATUS_INVALID_HANDLE. A second close of the same value gets it, and so does
    // the pseudo-handle, which has no entry to close.
    EXPECT_EQ(CallExport(ctx, kNtClose, 8, handle), 0xC0000008u);
    EXPECT_EQ(CallExport(ctx, kNtClose, 8, kernel::kCurrentThreadHandle), 0xC0000008u);

    // The calling thread's pseudo-handle duplicates into a real handle.
    EXPECT_EQ(CallExport(ctx, kNtDuplicateObject, 16, kernel::kCurrentThreadHandle, out, 0), 0u);
    // Looking up the written value must give the calling thread itself, not a copy of the
    // pseudo-handle.
    EXPECT_EQ(kernel::LookupHandle(Read(out)).get(), kernel::CurrentThread());

    // DUPLICATE_CLOSE_SOURCE closes the source after the copy.
    const uint32_t source = kernel::CreateHandle(object);
    // The last argument holds the options; 1 is the close-source bit. The object survives because
    // the new handle refers to it, as the next two checks show.
    EXPECT_EQ(CallExport(ctx, kNtDuplicateObject, 16, source, out, 1), 0u);
    EXPECT_EQ(kernel::LookupHandle(Read(out)), object);
    EXPECT_EQ(kernel::LookupHandle(source), nullptr);

    // The marker makes a stray write visible. `source` is unknown by now because the duplication
    // above closed it.
    Write(out, 0xAAAA);
    EXPECT_EQ(CallExport(ctx, kNtDuplicateObject, 16, source, out, 0), 0xC0000008u);
    EXPECT_EQ(Read(out), 0xAAAAu) << "nothing written for an unknown source";
  });
}

// A guest header has its type at 0, signal state at 4 and wait-list links at 8 and 12. Binding
// puts its mark in the link words, so KeInitializeEvent, which rewrites them, cuts the header off
// from its old host object, and the next bind makes a new one.
TEST(Binding, SameHeaderSameObjectUntilTheGameInitialisesItAgain) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t event = GuestBlock(16);
    CallExport(ctx, kKeInitializeEvent, 16, event, 0, 0);
    const kernel::ObjectRef first = kernel::BindDispatcherObject(event);
    ASSERT_TRUE(first);
    // The second bind finds the mark left by the first and returns the same object instead of
    // making another.
    EXPECT_EQ(kernel::BindDispatcherObject(event), first);
    EXPECT_EQ(Read(event + 12), kernel::kBindingMagic);

    CallExport(ctx, kKeInitializeEvent, 16, event, 0, 0);
    // An empty NT list points to itself, so the link at event + 8 holds its own address.
    EXPECT_EQ(Read(event + 8), event + 8) << "initialisation empties the wait list, wiping the mark";
    const kernel::ObjectRef second = kernel::BindDispatcherObject(event);
    EXPECT_NE(second, first);

    // The old object lives on for its waiters, and the new one's signals do not reach them.
    EXPECT_EQ(CallExport(ctx, kKeSetEvent, 16, event, 0, 0), 0u);
    // KeSetEvent went through the guest address, which now leads to `second`. A wait on `first`
    // therefore runs out its 20 ms, and its state stays 0.
    EXPECT_EQ(kernel::WaitForObjects({first}, false, Milliseconds(20), false), kernel::kStatusTimeout);
    EXPECT_EQ(first->signal_state, 0);

    // A copy of the header at another address is another object.
    const uint32_t copy = GuestBlock(16);
    memcpy(kernel::GuestBase + copy, kernel::GuestBase + event, 16);
    const kernel::ObjectRef copied = kernel::BindDispatcherObject(copy);
    // The 16 copied bytes include the mark of `second`, so the mark alone must not decide: it
    // counts only at the address it was made for. The copied state is 1 because KeSetEvent
    // signalled the event and no wait has consumed it.
    EXPECT_NE(copied, second);
    EXPECT_EQ(copied->signal_state, 1) << "it starts from the copied state";
  });
}

// Each row gives a header type byte and the host object it must become. Types 0 and 8 are the
// notification forms, which stay signalled after a wait; 1 and 9 are the synchronization forms.
TEST(Binding, KindsFollowTheHeaderType) {
  struct Case {
    uint8_t type;
    kernel::ObjectKind kind;
    bool manual_reset;
  } cases[] = {
      {0, kernel::ObjectKind::Event, true},      {1, kernel::ObjectKind::Event, false},
      {2, kernel::ObjectKind::Mutant, false},    {5, kernel::ObjectKind::Semaphore, false},
      {8, kernel::ObjectKind::Timer, true},      {9, kernel::ObjectKind::Timer, false},
      {6, kernel::ObjectKind::ForeignThread, false},
      {77, kernel::ObjectKind::Event, true},  // unknown types are logged and bound as notification events
  };
  for (const Case& c : cases) {
    const uint32_t header = GuestBlock(32);
    kernel::GuestBase[header] = c.type;
    // Every header gets state 3 and the value 9 just behind its 16 bytes, where a semaphore keeps
    // its limit. The type 5 row must therefore bind with count 3 and limit 9.
    Write(header + 4, 3);
    Write(header + 16, 9);
    const kernel::ObjectRef object = kernel::BindDispatcherObject(header);
    ASSERT_TRUE(object) << int(c.type);
    EXPECT_EQ(object->kind, c.kind) << int(c.type);
    EXPECT_EQ(object->manual_reset, c.manual_reset) << int(c.type);
    // The thread header is the exception: its state of 3 is not taken over, and the object starts
    // unsignalled.
    EXPECT_EQ(object->signal_state, c.type == 6 ? 0 : 3) << int(c.type);
    if (c.kind == kernel::ObjectKind::Semaphore) {
      EXPECT_EQ(object->limit, 9);
    }
  }
}

TEST(Binding, KthreadBindsToItsThreadWhateverTheMark) {
  OnKernelThread([](X86Context&) {
    kernel::Thread* self = kernel::CurrentThread();
    // Clearing both link words removes whatever mark was there. The bind must then recognise the
    // KTHREAD by its address, or waits on a thread would reach a fresh object that its exit does
    // not signal.
    Write(self->kthread + 8, 0);
    Write(self->kthread + 12, 0);
    EXPECT_EQ(kernel::BindDispatcherObject(self->kthread).get(), self);
  });
}

TEST(Binding, NullAndWildHeadersBindNothing) {
  EXPECT_EQ(kernel::BindDispatcherObject(0), nullptr);
  EXPECT_EQ(kernel::BindDispatcherObject(kUnmapped), nullptr);
  // A 16-byte header here would run past the end of the 32-bit address space: 0xFFFFFFF8 + 16
  // wraps to 8.
  EXPECT_EQ(kernel::BindDispatcherObject(0xFFFFFFF8), nullptr);
}

TEST(Names, CreatingUnderALiveNameOpensThatObject) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t name = Attributes("KoSharedName");
    const uint32_t out = GuestBlock(16);
    // The semaphore starts with count 1 and limit 5. Its handle stays open, which keeps the name
    // alive for the second creation.
    ASSERT_EQ(CallExport(ctx, kNtCreateSemaphore, 20, out, name, 1, 5), 0u);
    const kernel::ObjectRef semaphore = kernel::LookupHandle(Read(out));
    ASSERT_TRUE(semaphore);
    EXPECT_EQ(semaphore->name, "KoSharedName");
    EXPECT_EQ(kernel::FindNamedObject("KoSharedName"), semaphore);
    EXPECT_EQ(kernel::FindNamedObject("kosharedname"), nullptr) << "names compare exactly";

    // 0x40000000 is STATUS_OBJECT_NAME_EXISTS, a success code, so a handle is still written. It is
    // a new value for the existing semaphore, and no event is made.
    EXPECT_EQ(CallExport(ctx, kNtCreateEvent, 20, out + 4, name, 0, 1), 0x40000000u);
    EXPECT_EQ(kernel::LookupHandle(Read(out + 4)), semaphore) << "whatever the kind";
    EXPECT_NE(Read(out + 4), Read(out));
  });
}

// Threads that create one name at the same moment get one object: one of
// them creates it, the others open it with "name exists".
TEST(Names, SimultaneousCreationsOfOneNameMakeOneObject) {
  constexpr int kThreads = 4, kRounds = 200;
  // Each thread has its own slot per round, at 4 * (round * kThreads + t), so the threads do not
  // overwrite each other's results. Round 2, thread 3 uses offset 4 * (2 * 4 + 3) = 44.
  const uint32_t handles = GuestBlock(4 * kThreads * kRounds);
  std::vector<uint32_t> attributes;
  for (int round = 0; round < kRounds; ++round) attributes.push_back(Attributes("KoRace" + std::to_string(round)));
  std::atomic<int> created{0}, opened{0}, ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      OnKernelThread([&](X86Context& ctx) {
        // The count goes up only once the thread has its kernel thread, so thread start-up does
        // not spread out the first creations.
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        for (int round = 0; round < kRounds; ++round) {
          const uint32_t status = CallExport(ctx, kNtCreateEvent, 20, handles + 4 * (round * kThreads + t),
                                             attributes[round], 0, 0);
          if (status == 0) ++created;
          if (status == 0x40000000u) ++opened;
        }
      });
    });
  for (std::thread& thread : threads) thread.join();
  // Each round must have one creator and three openers: 200 created and 600 opened in all. Any
  // other status is missing from both sums and shows up here.
  EXPECT_EQ(created, kRounds);
  EXPECT_EQ(opened, kRounds * (kThreads - 1));
  // The totals alone would not show that the openers got the creator's object, so each round's
  // handles are compared. They were left open, so the lookups still work.
  for (int round = 0; round < kRounds; ++round) {
    const kernel::ObjectRef first = kernel::LookupHandle(Read(handles + 4 * round * kThreads));
    ASSERT_TRUE(first);
    for (int t = 1; t < kThreads; ++t)
      EXPECT_EQ(kernel::LookupHandle(Read(handles + 4 * (round * kThreads + t))), first) << "round " << round;
  }
}

// The guest identifies an object by its address, so repeated references must give the same one,
// and binding that address must lead back to the host object.
TEST(ObjectExports, ReferenceByHandleGivesOneStableGuestAddress) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t out = GuestBlock(16);
    // A host-made object (like a file) has no header until it is referenced.
    auto file = std::make_shared<kernel::Object>(kernel::ObjectKind::File);
    const uint32_t handle = kernel::CreateHandle(file);
    ASSERT_EQ(CallExport(ctx, kObReferenceObjectByHandle, 16, handle, 0, out), 0u);
    const uint32_t address = Read(out);
    EXPECT_NE(address, 0u);
    EXPECT_EQ(kernel::BindDispatcherObject(address), file);
    ASSERT_EQ(CallExport(ctx, kObReferenceObjectByHandle, 16, handle, 0, out + 4), 0u);
    EXPECT_EQ(Read(out + 4), address);

    // An event made by NtCreateEvent already has its header block.
    ASSERT_EQ(CallExport(ctx, kNtCreateEvent, 20, out, 0, 1, 0), 0u);
    // NtCreateEvent was called with type 1 and initial state 0; the reference must return the
    // address the event already has, not allocate a second header.
    const kernel::ObjectRef event = kernel::LookupHandle(Read(out));
    ASSERT_EQ(CallExport(ctx, kObReferenceObjectByHandle, 16, Read(out), 0, out + 4), 0u);
    EXPECT_EQ(Read(out + 4), event->guest_address);
    EXPECT_EQ(kernel::GuestBase[event->guest_address], 1) << "header type of a synchronization event";

    EXPECT_EQ(CallExport(ctx, kObReferenceObjectByHandle, 16, kernel::kCurrentThreadHandle, 0, out), 0u);
    EXPECT_EQ(Read(out), kernel::CurrentThread()->kthread);
    EXPECT_EQ(CallExport(ctx, kObReferenceObjectByHandle, 16, 0xDEAD0000, 0, out), 0xC0000008u);

    // This export takes the counted string itself, not the attributes, hence the + 16. 0xC0000034
    // is STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(CallExport(ctx, kObReferenceObjectByName, 24, Attributes("x") + 16, 0, 0, 0, out), 0xC0000034u);
    // The argument is passed in ecx (fastcall), so the stack holds just the return address and 4
    // bytes are popped.
    ctx.ecx = address;
    EXPECT_EQ(CallExport(ctx, kObfDereferenceObject, 4), 0u);
  });
}

// Wild pointers and handles from the game come back as statuses.
TEST(BadInput, ObjectExportsAnswerWithAStatus) {
  OnKernelThread([](X86Context& ctx) {
    const uint32_t out = GuestBlock(16);
    const uint32_t wild_attributes = GuestBlock(16);
    // These attributes are readable but their name pointer is not, so this row gets past the first
    // pointer check and fails at the second level.
    Write(wild_attributes + 4, kUnmapped);
    struct Case {
      const char* what;
      uint32_t ordinal, pop;
      std::vector<uint32_t> args;
      uint32_t status;
    } cases[] = {
        {"handle pointer unmapped", kNtCreateEvent, 20, {kUnmapped, 0, 0, 0}, 0xC0000005},
        {"attributes unmapped", kNtCreateEvent, 20, {out, kUnmapped, 0, 0}, 0xC0000005},
        {"object name unmapped", kNtCreateEvent, 20, {out, wild_attributes, 0, 0}, 0xC0000005},
        {"duplicate target unmapped", kNtDuplicateObject, 16, {kernel::kCurrentThreadHandle, kUnmapped, 0}, 0xC0000005},
        {"reference target unmapped", kObReferenceObjectByHandle, 16, {kernel::kCurrentThreadHandle, 0, kUnmapped}, 0xC0000005},
        {"close of a wild handle", kNtClose, 8, {0x12345677}, 0xC0000008},
        {"init of an unmapped event", kKeInitializeEvent, 16, {kUnmapped, 0, 1}, 0},
        {"set of an unmapped event", kKeSetEvent, 16, {kUnmapped, 0, 0}, 0},
    };
    // CallExportWith also checks the popped bytes, so a failing export must still clean up its
    // arguments. The two Ke rows expect 0 because those exports have no error status to return:
    // KeInitializeEvent returns nothing and KeSetEvent the previous state.
    for (const Case& c : cases)
      EXPECT_EQ(CallExportWith(ctx, c.ordinal, c.pop, c.args.data(), uint32_t(c.args.size())), c.status) << c.what;
  });
}

}  // namespace
