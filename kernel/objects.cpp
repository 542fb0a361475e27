/*
 * Keeps the tables through which the game reaches its kernel objects: one from guest header
 * addresses, one from handles, one from names. A header is turned into a host object on first use
 * and stamped with a serial and a magic word, and later lookups compare that stamp with the table
 * to notice a header that was overwritten. Bindings and handles hold strong references, while
 * names hold weak ones, so a name alone keeps nothing alive. Where the dispatcher lock is needed
 * too, it is taken inside the object-map mutex, and that order must be kept.
 */
#include "kernel/objects.h"

#include <mutex>
#include <unordered_map>

#include "host/log.h"
#include "kernel/dispatcher.h"
#include "kernel/guest_check.h"
#include "kernel/host_sync.h"
#include "kernel/threads.h"
#include "runtime/runtime.h"

namespace kernel {

Object::~Object() = default;

namespace {

// The strong reference keeps the object alive while the address stays bound; the serial is the
// value its guest header must still show.
struct ObjectBinding {
  ObjectRef object;
  uint32_t serial;
};

// Each table has its own mutex; no operation holds two of them.
struct ObjectMap {
  std::mutex mutex;
  std::unordered_map<uint32_t, ObjectBinding> entries;
  // Starts at 1 because 0 is what an unbind writes into a header.
  uint32_t next_serial = 1;
};
struct HandleTable {
  HostLock mutex;  // every export with a handle takes it
  std::unordered_map<uint32_t, ObjectRef> entries;
  // Grows by 4 with each handle: 0x1000, then 0x1004, 0x1008. DuplicateHandle uses 0 to say that
  // it failed.
  uint32_t next_handle = 0x1000;
};
struct NameTable {
  std::mutex mutex;
  // An entry whose object has died may stay here; lookups treat it as absent and InsertNamedObject
  // reuses it.
  std::unordered_map<std::string, std::weak_ptr<Object>> entries;
};

// Function-local so that objects created from any static initialiser or
// early host thread find the tables constructed; never destroyed, so that
// guest threads still ending while the process exits find them too.
ObjectMap& Objects() {
  static ObjectMap& map = *new ObjectMap;
  return map;
}
HandleTable& Handles() {
  static HandleTable& table = *new HandleTable;
  return table;
}
NameTable& Names() {
  static NameTable& table = *new NameTable;
  return table;
}

// Caller holds the object-map mutex. An object bound at the address already
// keeps its serial: the mark is only written again.
void StoreBinding(ObjectMap& map, const ObjectRef& object, uint32_t address) {
  auto bound = map.entries.find(address);
  const uint32_t serial =
      bound != map.entries.end() && bound->second.object == object ? bound->second.serial : map.next_serial++;
  {
    // The dispatcher reads the address under its own mutex (the state's mirror).
    std::lock_guard<HostMutex> dispatcher(DispatcherLock());
    object->guest_address = address;
    object->guest_serial = serial;
    // From here on a guest header mirrors the state, so signalling may no longer skip the
    // dispatcher mutex.
    object->signalled_quietly.store(false, std::memory_order_relaxed);
  }
  map.entries[address] = ObjectBinding{object, serial};
  WriteGuest32(address + kHeaderSerial, serial);
  WriteGuest32(address + kHeaderMagic, kBindingMagic);
}

// The state is set without the dispatcher mutex, which is fine only because no other thread can
// see the object yet.
ObjectRef MakeObject(ObjectKind kind, int32_t state, bool manual_reset) {
  auto object = std::make_shared<Object>(kind);
  object->signal_state = state;
  object->manual_reset = manual_reset;
  return object;
}

// A new object of the kind the header's type names, or the registered thread
// of a KTHREAD. Caller holds the object-map mutex.
ObjectRef ObjectForHeader(ObjectMap& map, uint32_t header, bool& fresh) {
  fresh = true;
  const uint8_t type = LoadGuest8(header + kHeaderType);
  const int32_t state = LoadGuestI32(header + kHeaderSignalState);
  switch (type) {
    case 0:
    case 1:
      // Type 0 stays signalled after a satisfied wait (manual reset); type 1 does not.
      return MakeObject(ObjectKind::Event, state, type == 0);
    case 2:
      return MakeObject(ObjectKind::Mutant, state, false);
    case 5: {
      auto semaphore = MakeObject(ObjectKind::Semaphore, state, false);
      // The limit ends at byte 20, past the 16 bytes the caller has checked, so it needs its own
      // test. When it is unreadable the limit stays 0, meaning none.
      if (IsGuestRangeValid(header, kHeaderLimit + 4)) semaphore->limit = LoadGuestI32(header + kHeaderLimit);
      return semaphore;
    }
    case 6: {
      // An address already in the map answers with its object even though the header's mark did
      // not match. Clearing `fresh` makes the caller leave that binding and the header untouched.
      auto it = map.entries.find(header);
      if (it != map.entries.end()) {
        fresh = false;
        return it->second.object;
      }
      return MakeObject(ObjectKind::ForeignThread, 0, false);
    }
    case 8:
    case 9:
      return MakeObject(ObjectKind::Timer, state, type == 8);
    default:
      Log(LogWarning, "objects: unknown dispatcher type %u at %08X", type, header);
      if (CurrentThread()) x86_dump_registers(*CurrentContext(), 64);
      // An unknown type still yields a usable object: a manual-reset event with the state found in
      // the header.
      return MakeObject(ObjectKind::Event, state, true);
  }
}

}  // namespace

ObjectRef BindDispatcherObject(uint32_t header) {
  if (header == 0) return nullptr;
  // The header's type, state and binding mark (16 bytes) must be readable and
  // writable; a wild address binds nothing.
  if (!IsGuestRangeValid(header, 16)) return nullptr;
  ObjectMap& map = Objects();
  // Held from the lookup to the binding, so two threads using a header for the first time get the
  // same object.
  std::lock_guard<std::mutex> lock(map.mutex);
  auto it = map.entries.find(header);
  // Both words must match. If the game initialises the header again, its own values replace the
  // mark at offsets 8 and 12, the test fails, and a new object is made from the type and state now
  // there.
  if (it != map.entries.end() && ReadGuest32(header + kHeaderMagic) == kBindingMagic &&
      ReadGuest32(header + kHeaderSerial) == it->second.serial)
    return it->second.object;
  bool fresh;
  ObjectRef object = ObjectForHeader(map, header, fresh);
  if (fresh) StoreBinding(map, object, header);
  return object;
}

ObjectRef BoundObject(uint32_t address) {
  ObjectMap& map = Objects();
  std::lock_guard<std::mutex> lock(map.mutex);
  auto it = map.entries.find(address);
  return it == map.entries.end() ? nullptr : it->second.object;
}

void RegisterObjectAddress(const ObjectRef& object, uint32_t address) {
  ObjectBinding replaced;  // dies after the unlock
  ObjectMap& map = Objects();
  std::lock_guard<std::mutex> lock(map.mutex);
  // Moved out so that the map does not drop what may be the last reference while its mutex is
  // held; locals die in reverse order, the lock first.
  if (auto it = map.entries.find(address); it != map.entries.end()) replaced = std::move(it->second);
  StoreBinding(map, object, address);
}

void UnbindObjectAddress(uint32_t address) {
  ObjectBinding released;  // dies after the unlock
  ObjectMap& map = Objects();
  std::lock_guard<std::mutex> lock(map.mutex);
  auto it = map.entries.find(address);
  if (it == map.entries.end()) return;
  released = std::move(it->second);
  map.entries.erase(it);
  {
    std::lock_guard<HostMutex> dispatcher(DispatcherLock());
    // With address 0, HeaderHoldsObject answers false without reading guest memory.
    released.object->guest_address = 0;
    released.object->guest_serial = 0;
  }
  WriteGuest32(address + kHeaderSerial, 0);
  WriteGuest32(address + kHeaderMagic, 0);
}

bool HeaderHoldsObject(const Object& object) {
  const uint32_t header = object.guest_address;
  // The magic alone would not do: a later binding at this address writes the same magic but
  // another serial.
  if (header == 0 || !IsGuestRangeValid(header, 16) || ReadGuest32(header + kHeaderSerial) != object.guest_serial ||
      ReadGuest32(header + kHeaderMagic) != kBindingMagic)
    return false;
  if (object.kind != ObjectKind::Timer) return true;
  // A notification or synchronization KTIMER of ten words.
  const uint8_t type = LoadGuest8(header + kHeaderType);
  return (type == 8 || type == 9) && LoadGuest8(header + 2) == 10;
}

uint32_t CreateHandle(ObjectRef object) {
  HandleTable& table = Handles();
  std::lock_guard<HostLock> lock(table.mutex);
  const uint32_t handle = table.next_handle;
  table.next_handle += 4;
  table.entries.emplace(handle, std::move(object));
  return handle;
}

ObjectRef LookupHandle(uint32_t handle) {
  // This value is never looked up in the table, so duplicating it gives the calling thread an
  // ordinary handle, while CloseHandle finds no entry for it and returns false.
  if (handle == kCurrentThreadHandle) return CurrentThreadRef();
  HandleTable& table = Handles();
  std::lock_guard<HostLock> lock(table.mutex);
  auto it = table.entries.find(handle);
  return it == table.entries.end() ? nullptr : it->second;
}

bool CloseHandle(uint32_t handle) {
  ObjectRef released;  // dies after the unlock: an object's destructor never runs under the lock
  HandleTable& table = Handles();
  std::lock_guard<HostLock> lock(table.mutex);
  auto it = table.entries.find(handle);
  if (it == table.entries.end()) return false;
  released = std::move(it->second);
  table.entries.erase(it);
  return true;
}

uint32_t DuplicateHandle(uint32_t handle) {
  // The lock is released between the lookup and the new handle; the reference held here keeps the
  // object alive if another thread closes the source meanwhile.
  ObjectRef object = LookupHandle(handle);
  return object ? CreateHandle(std::move(object)) : 0;
}

ObjectRef FindNamedObject(const std::string& name) {
  NameTable& table = Names();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.entries.find(name);
  return it == table.entries.end() ? nullptr : it->second.lock();
}

ObjectRef InsertNamedObject(const std::string& name, const ObjectRef& object) {
  NameTable& table = Names();
  std::lock_guard<std::mutex> lock(table.mutex);
  // A name not seen before gets an empty entry, which locks to null just like one whose object has
  // died. Test and store share one lock hold, so of two creators only one gets the name.
  std::weak_ptr<Object>& entry = table.entries[name];
  if (ObjectRef existing = entry.lock()) return existing;
  object->name = name;
  entry = object;
  return nullptr;
}

void RemoveNamedObject(const std::string& name, const Object& object) {
  NameTable& table = Names();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto it = table.entries.find(name);
  // The entry goes only if it still leads to this very object, so a name held by another one is
  // left alone.
  if (it != table.entries.end() && it->second.lock().get() == &object) table.entries.erase(it);
}

bool ObjectAttributesReadable(uint32_t attributes) {
  if (attributes == 0) return true;
  if (!IsGuestRangeValid(attributes, 12)) return false;
  // The word at offset 4 points to the string descriptor: a 16-bit length at 0 and the text's
  // address at 4.
  const uint32_t string = ReadGuest32(attributes + 4);
  if (string == 0) return true;
  if (!IsGuestRangeValid(string, 8)) return false;
  const uint16_t length = LoadGuest16(string);
  const uint32_t buffer = ReadGuest32(string + 4);
  return buffer == 0 || length == 0 || IsGuestRangeValid(buffer, length);
}

ObjectRef FindObjectByAttributes(uint32_t attributes, std::string& name) {
  name.clear();
  if (attributes == 0 || !ObjectAttributesReadable(attributes)) return nullptr;
  const uint32_t string = ReadGuest32(attributes + 4);
  if (string == 0) return nullptr;
  const uint16_t length = LoadGuest16(string);
  const uint32_t buffer = ReadGuest32(string + 4);
  if (buffer == 0 || length == 0) return nullptr;
  // The length is counted, so the text needs no terminating zero.
  name.assign(reinterpret_cast<const char*>(GuestBase + buffer), length);
  return FindNamedObject(name);
}

}  // namespace kernel
