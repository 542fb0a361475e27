#pragma once
// Kernel objects of the game and the two ways it names them: handles, and the
// guest addresses of dispatcher headers that live in guest memory.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/host_sync.h"

namespace kernel {

enum class ObjectKind : uint8_t {
  Event = 0,
  Semaphore = 1,
  Mutant = 2,
  Timer = 3,
  Thread = 4,
  File = 5,
  Link = 6,
  ForeignThread = 9,
};

// The host object behind every kernel object. Signal state, owner, recursion
// count and waiters are guarded by the dispatcher mutex (kernel/dispatcher.h);
// they are set directly only while the object is not yet shared.
class Object {
 public:
  explicit Object(ObjectKind kind) : kind(kind) {}
  virtual ~Object();

  ObjectKind kind;
  uint32_t guest_address = 0;  // bound dispatcher header, 0 for none; set under both mutexes
  uint32_t guest_serial = 0;   // the binding mark's serial in that header; set with the address
  int32_t signal_state = 0;    // events/timers/threads: 0 or 1; semaphores: count; mutants: 1 free
  int32_t limit = 0;           // semaphore maximum, 0 for none
  bool manual_reset = false;   // a satisfied wait leaves the state alone
  uint32_t owner = 0;          // mutant owner's KTHREAD, 1 for a host thread, 0 when free
  int32_t recursion_count = 0;
  std::vector<HostConditionVariable*> waiters;  // the blocked waits on this object
  // True only while the state is 1, no wait is registered and no guest header
  // mirrors the state: signalling it again then changes nothing, and
  // SignalObject returns without the dispatcher mutex (every file transfer
  // signals its file). Set under that mutex; cleared by whatever ends one of
  // the three.
  std::atomic<bool> signalled_quietly{false};
  std::string name;
};

using ObjectRef = std::shared_ptr<Object>;

// Offsets in a guest dispatcher header.
constexpr uint32_t kHeaderType = 0;
constexpr uint32_t kHeaderInserted = 3;
constexpr uint32_t kHeaderSignalState = 4;
constexpr uint32_t kHeaderSerial = 8;   // the first wait-list word holds the binding serial
constexpr uint32_t kHeaderMagic = 12;   // the second one holds kBindingMagic
constexpr uint32_t kHeaderLimit = 16;
constexpr uint32_t kBindingMagic = 0x4A424F4B;  // "KOBJ" in memory order

constexpr uint32_t kCurrentThreadHandle = 0xFFFFFFFE;

// NTSTATUS values of the object exports.
constexpr uint32_t kStatusObjectNameExists = 0x40000000;
constexpr uint32_t kStatusAccessViolation = 0xC0000005;
constexpr uint32_t kStatusInvalidHandle = 0xC0000008;
constexpr uint32_t kStatusObjectTypeMismatch = 0xC0000024;
constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;
constexpr uint32_t kStatusInsufficientResources = 0xC000009A;

// The object bound to a guest dispatcher header, created on first use. Empty
// for address 0 and for a header that does not lie in readable guest memory.
ObjectRef BindDispatcherObject(uint32_t header);
// The object bound to a guest address, whatever its header holds now;
// empty when none is.
ObjectRef BoundObject(uint32_t address);
// Binds an object that the system created itself to a guest header block;
// the object bound there already keeps its binding (its mark is written
// again).
void RegisterObjectAddress(const ObjectRef& object, uint32_t address);
// Drops the binding of an address whose block is given back (a thread that
// could not be started) and clears its mark.
void UnbindObjectAddress(uint32_t address);

// True when the object's bound header still holds it: the header is guest
// memory and keeps its binding mark (and, for a timer, a timer's type and
// size). A block that was freed and reused, or made into a new object,
// fails it. Requires the dispatcher mutex, and the memory lock taken before
// it.
bool HeaderHoldsObject(const Object& object);

uint32_t CreateHandle(ObjectRef object);
// Empty when the handle is unknown; -2 is the calling thread.
ObjectRef LookupHandle(uint32_t handle);
bool CloseHandle(uint32_t handle);
// A new handle to the same object, 0 when the handle is unknown.
uint32_t DuplicateHandle(uint32_t handle);

ObjectRef FindNamedObject(const std::string& name);
// Gives `object` the name unless a live object holds it already: then that
// object is returned and nothing changes. Null when the name was given.
ObjectRef InsertNamedObject(const std::string& name, const ObjectRef& object);
// Takes the name back from `object` (a creation that failed after naming).
void RemoveNamedObject(const std::string& name, const Object& object);
// Reads the name of a guest OBJECT_ATTRIBUTES into `name` and returns the
// live object of that name. Unreadable attributes give an empty name.
ObjectRef FindObjectByAttributes(uint32_t attributes, std::string& name);
// False when the attributes, their ANSI_STRING or its text are not readable
// guest memory (a null attributes address or name is fine: no name).
bool ObjectAttributesReadable(uint32_t attributes);

// The common end of NtCreateEvent, NtCreateMutant, NtCreateSemaphore and
// NtCreateTimer: a live object of the attributes' name gets a new handle
// (kStatusObjectNameExists); otherwise the new object gets a zeroed header
// block of `block_size` bytes from pool memory with its type, size in words
// and state (and the limit of a semaphore), its binding, its name and a
// handle. The handle goes to `handle_pointer`. A handle pointer or
// attributes that are not guest memory give kStatusAccessViolation, an
// exhausted pool kStatusInsufficientResources; nothing is created then.
uint32_t CreateObjectForGuest(uint32_t handle_pointer, uint32_t attributes, const ObjectRef& object,
                              uint32_t block_size, uint8_t header_type, uint8_t header_words);

}  // namespace kernel
