/* A small d3d12.dll for the tests: the Direct3D 12 entry points on the
 * vkd3d library built by scripts/third_party.sh from Debian's wine source.
 * Wine 8's own d3d12 reads descriptor tables as zero and crashes on
 * occlusion queries; this one draws offscreen correctly (Wine 8's dxgi
 * cannot make a swap chain on it). Loaded as a native d3d12 beside a test
 * executable; a player's Windows uses its own d3d12. */
#include <windows.h>

#include <d3d12.h>
#include <d3d12sdklayers.h>
#include <vkd3d.h>

static HMODULE vulkan_library;
static PFN_vkGetInstanceProcAddr get_instance_proc_addr;

static HRESULT signal_event(HANDLE event) { return SetEvent(event) ? S_OK : E_FAIL; }

/* The system's Vulkan loader, from the system folder only. */
static BOOL load_vulkan(void) {
  if (get_instance_proc_addr) return TRUE;
  vulkan_library = LoadLibraryExW(L"vulkan-1.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!vulkan_library) return FALSE;
  get_instance_proc_addr =
      (PFN_vkGetInstanceProcAddr)(void (*)(void))GetProcAddress(vulkan_library, "vkGetInstanceProcAddr");
  return get_instance_proc_addr != NULL;
}

HRESULT WINAPI D3D12CreateDevice(IUnknown *adapter, D3D_FEATURE_LEVEL level, REFIID iid, void **device) {
  struct vkd3d_instance_create_info instance = {0};
  struct vkd3d_device_create_info create = {0};
  if (device) *device = NULL;
  if (!load_vulkan()) return E_FAIL;
  instance.type = VKD3D_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance.pfn_signal_event = signal_event;
  instance.wchar_size = sizeof(WCHAR);
  instance.pfn_vkGetInstanceProcAddr = get_instance_proc_addr;
  create.type = VKD3D_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  create.minimum_feature_level = level;
  create.instance_create_info = &instance;
  create.parent = adapter;
  /* A null device asks whether a device could be made. */
  if (!device) {
    ID3D12Device *probe = NULL;
    HRESULT hr = vkd3d_create_device(&create, &IID_ID3D12Device, (void **)&probe);
    if (SUCCEEDED(hr)) {
      probe->lpVtbl->Release(probe);
      return S_FALSE;
    }
    return hr;
  }
  return vkd3d_create_device(&create, iid, device);
}

HRESULT WINAPI D3D12GetDebugInterface(REFIID iid, void **debug) {
  (void)iid;
  if (debug) *debug = NULL;
  return E_NOINTERFACE;
}

HRESULT WINAPI D3D12SerializeRootSignature(const D3D12_ROOT_SIGNATURE_DESC *desc, D3D_ROOT_SIGNATURE_VERSION version,
                                           ID3DBlob **blob, ID3DBlob **errors) {
  return vkd3d_serialize_root_signature(desc, version, blob, errors);
}

HRESULT WINAPI D3D12SerializeVersionedRootSignature(const D3D12_VERSIONED_ROOT_SIGNATURE_DESC *desc, ID3DBlob **blob,
                                                    ID3DBlob **errors) {
  return vkd3d_serialize_versioned_root_signature(desc, blob, errors);
}

HRESULT WINAPI D3D12CreateRootSignatureDeserializer(const void *data, SIZE_T size, REFIID iid, void **out) {
  return vkd3d_create_root_signature_deserializer(data, size, iid, out);
}

HRESULT WINAPI D3D12CreateVersionedRootSignatureDeserializer(const void *data, SIZE_T size, REFIID iid, void **out) {
  return vkd3d_create_versioned_root_signature_deserializer(data, size, iid, out);
}

/* The library calls the IUnknown methods as functions, which mingw's headers
 * only offer as macros. */
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface(IUnknown *object, REFIID iid, void **out) {
  return object->lpVtbl->QueryInterface(object, iid, out);
}
ULONG STDMETHODCALLTYPE IUnknown_AddRef(IUnknown *object) { return object->lpVtbl->AddRef(object); }
ULONG STDMETHODCALLTYPE IUnknown_Release(IUnknown *object) { return object->lpVtbl->Release(object); }
