// The audio output thread: XAudio2 with one six-channel float source voice,
// a ring of 10 ms packets, starvation and device-loss handling, the channel
// layout by setting and speakers, and the silent, real-time-paced path when
// no device can be opened.
#include <windows.h>

#include <audioclient.h>
#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <xaudio2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>

#include "audio/buffer_ops.h"
#include "audio/layout.h"
#include "audio/output.h"
#include "audio/output_faults.h"
#include "audio/output_record.h"
#include "audio/output_state.h"
#include "host/log.h"
#include "kernel/threads.h"

namespace audio {
namespace {

constexpr unsigned kFrames = 480;
constexpr unsigned kPacketFloats = kFrames * 6;
constexpr UINT32 kPacketBytes = kPacketFloats * sizeof(float);  // 11,520
constexpr unsigned kRingPackets = 11;
constexpr WORD kExtensibleSize = 22;  // the bytes of WAVEFORMATEXTENSIBLE after its WAVEFORMATEX

// mingw-w64 leaves these unresolved; their values are the published ones.
constexpr GUID kSubtypeIeeeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr PROPERTYKEY kFriendlyName = {{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
constexpr CLSID kMMDeviceEnumerator = {0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
constexpr IID kIMMDeviceEnumerator = {0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
constexpr IID kIAudioEndpointVolume = {0x5cdf2c82, 0x841e, 0x4546, {0x97, 0x22, 0x0c, 0xf7, 0x40, 0x78, 0x22, 0x9a}};
constexpr IID kIAudioSessionManager = {0xbfa971f1, 0x4d5e, 0x40bb, {0x93, 0x5e, 0x96, 0x70, 0x39, 0xbf, 0xbe, 0xe6}};
constexpr IID kIAudioClient = {0x1cb9ad4c, 0xdbfa, 0x4c32, {0xb1, 0x78, 0xc2, 0xf5, 0x68, 0xa7, 0x03, 0xb2}};

using CreateWithVersionInfo = HRESULT(WINAPI*)(IXAudio2**, UINT32, XAUDIO2_PROCESSOR, DWORD);
using CreatePlain = HRESULT(WINAPI*)(IXAudio2**, UINT32, XAUDIO2_PROCESSOR);

HMODULE g_library = nullptr;
CreateWithVersionInfo g_create_versioned = nullptr;
CreatePlain g_create = nullptr;
std::atomic<float> g_peak{0.0f};
std::atomic<bool> g_first_sound{false};
std::atomic<bool> g_failure_logged{false};
std::atomic<bool> g_device_lost{false};
std::atomic<bool> g_stopping{false};
// Test-only, set before the output thread starts (output_record.h).
std::unique_ptr<OutputRecord> g_record;
std::chrono::steady_clock::time_point g_record_start;
uint32_t g_mixes = 0;              // every mix the output thread asked for
uint32_t g_mix_microseconds = 0;  // how long the last one took
OutputFaults g_faults;

// Kept for the process's whole life: a stopped output thread stays parked
// until the process ends.
struct OutputThreadState {
  std::atomic<bool> started{false};
  std::promise<void> stopped;  // set once the thread has left the mixer for good
  std::shared_future<void> left = stopped.get_future().share();
};
OutputThreadState& ThreadState() {
  static OutputThreadState& state = *new OutputThreadState;
  return state;
}

class DeviceWatch : public IXAudio2EngineCallback {
 public:
  void STDMETHODCALLTYPE OnProcessingPassStart() override {}
  void STDMETHODCALLTYPE OnProcessingPassEnd() override {}
  void STDMETHODCALLTYPE OnCriticalError(HRESULT) override { g_device_lost.exchange(true); }
};
DeviceWatch g_watch;

struct OutputDevice {
  IXAudio2* engine = nullptr;
  IXAudio2MasteringVoice* master = nullptr;
  IXAudio2SourceVoice* source = nullptr;
  bool ok = false;
};

template <typename T>
void ReleaseCom(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

void Close(OutputDevice& d) {
  if (d.source) d.source->DestroyVoice();
  if (d.master) d.master->DestroyVoice();
  if (d.engine) d.engine->Release();
  d = OutputDevice{};
}

// A failed open is logged once per episode: the first failure since the
// start or since the last good open. The retries each second say nothing,
// whatever their codes, and a device lost after a good open is heard of again.
bool FirstFailureOfEpisode() { return !g_failure_logged.exchange(true); }

// Logs a failed step (once per episode); the device ends up closed.
void Fail(OutputDevice& d, const char* step, HRESULT code) {
  if (FirstFailureOfEpisode()) Log(LogInfo, "audio: %s failed (0x%08lX)", step, long(code));
  Close(d);
}

// 32-bit float samples, as the engine mixes them and hands them on.
WAVEFORMATEXTENSIBLE FloatFormat(WORD channels, DWORD rate, DWORD mask) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = channels;
  format.Format.nSamplesPerSec = rate;
  format.Format.nBlockAlign = WORD(channels * sizeof(float));
  format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
  format.Format.wBitsPerSample = 32;
  format.Format.cbSize = kExtensibleSize;
  format.Samples.wValidBitsPerSample = 32;
  format.dwChannelMask = mask;
  format.SubFormat = kSubtypeIeeeFloat;
  return format;
}

void ApplyChannelLayout(OutputDevice& d) {
  XAUDIO2_VOICE_DETAILS details{};
  d.master->GetVoiceDetails(&details);
  DWORD mask = 0;
  d.master->GetChannelMask(&mask);
  const ChannelLayout layout = ComputeChannelLayout(OutputMode(), details.InputChannels, mask);
  SetOutputLayoutFlags(layout.surround, layout.mono);
  d.source->SetOutputMatrix(d.master, 6, layout.device_channels, layout.matrix.data(), 0);
  if (g_record) g_record->Device(layout.device_channels, layout.matrix);
  Log(LogInfo, "audio: %s output, %u device channels", layout.Name(), layout.device_channels);
}

// The default playback device's name and volumes, for the log only.
void LogPlaybackDevice(IMMDevice* device) {
  char name[256] = "unnamed";
  IPropertyStore* store = nullptr;
  if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store))) {
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal)
      WideCharToMultiByte(CP_UTF8, 0, value.pwszVal, -1, name, sizeof name, nullptr, nullptr);
    PropVariantClear(&value);
    ReleaseCom(store);
  }
  IAudioEndpointVolume* volume = nullptr;
  if (SUCCEEDED(device->Activate(kIAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume)))) {
    float level = -1.0f;
    BOOL muted = FALSE;
    if (SUCCEEDED(volume->GetMasterVolumeLevelScalar(&level))) {
      volume->GetMute(&muted);
      Log(LogInfo, "audio: default playback device \"%s\", volume %d%%%s", name, int(level * 100 + 0.5f),
          muted ? ", MUTED" : "");
    } else {
      Log(LogInfo, "audio: default playback device \"%s\", volume unknown", name);
    }
    ReleaseCom(volume);
  } else {
    Log(LogInfo, "audio: default playback device \"%s\", volume unknown", name);
  }
  IAudioSessionManager* sessions = nullptr;
  if (SUCCEEDED(device->Activate(kIAudioSessionManager, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&sessions)))) {
    ISimpleAudioVolume* simple = nullptr;
    float level = 0;
    BOOL muted = FALSE;
    if (SUCCEEDED(sessions->GetSimpleAudioVolume(nullptr, FALSE, &simple)) && SUCCEEDED(simple->GetMasterVolume(&level)) &&
        SUCCEEDED(simple->GetMute(&muted)))
      Log(LogInfo, "audio: this program in the volume mixer, volume %d%%%s", int(level * 100 + 0.5f),
          muted ? ", MUTED" : "");
    ReleaseCom(simple);
    ReleaseCom(sessions);
  }
}

// The default playback endpoint, or null. XAudio2 crashes in
// CreateMasteringVoice when there is none, so the open stops here first.
IMMDevice* DefaultPlaybackDevice() {
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDevice* device = nullptr;
  HRESULT hr = CoCreateInstance(kMMDeviceEnumerator, nullptr, CLSCTX_ALL, kIMMDeviceEnumerator,
                                reinterpret_cast<void**>(&enumerator));
  if (SUCCEEDED(hr)) hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
  ReleaseCom(enumerator);
  if (FAILED(hr)) {
    if (FirstFailureOfEpisode())
      Log(LogInfo, "audio: no default playback device (0x%08lX)", long(hr));
    return nullptr;
  }
  return device;
}

// The speaker mask that the engine gives its device format: by channel count
// alone, neither the mix format's (0x63F on a 7.1 sink) nor the closest
// match's; the standard layouts of 1 to 6 and of 8 channels, none for other
// counts.
DWORD EngineChannelMask(WORD channels) {
  static constexpr DWORD kMasks[] = {0, 0x4, 0x3, 0xB, 0x33, 0x3B, 0x3F, 0, 0xFF};
  return channels < sizeof kMasks / sizeof kMasks[0] ? kMasks[channels] : 0;
}

// The format that the client offers instead of `format` in shared mode
// (S_FALSE), to be freed with CoTaskMemFree; null where it takes the format
// or refuses it outright.
WAVEFORMATEX* ClosestMatch(IAudioClient* client, const WAVEFORMATEX* format) {
  WAVEFORMATEX* match = nullptr;
  if (client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, format, &match) == S_FALSE && match != nullptr) return match;
  CoTaskMemFree(match);
  return nullptr;
}

// Whether the endpoint opens for the engine, asked as XAudio2 asks inside
// CreateMasteringVoice: an audio client and its mix format; whether the
// client takes that format as integer samples (SubFormat PCM), where a
// closest match gives the channel count; whether it takes 32-bit float at
// that count, the mix format's rate and the engine's mask for the count,
// where a closest match replaces the format as it is; then Initialize with
// the format in shared mode, event-driven, with a 30 ms buffer. A refusal of
// either question does not stop the engine: only Initialize decides. Wine's
// XAudio2 checks none of these steps and still answers S_OK: it reads
// through the null client when the first two fail, and when Initialize
// refuses its render client is null, its event never fires, and no packet is
// ever played (nor can that engine be released: it faults). An endpoint can
// be listed and never open (a device entry naming no device, or written over
// by another program's first listing), open and take integer samples only (a
// raw device without a sound server), or take only a channel count of its
// own: Wine's mix format says 2 channels for any device that takes more than
// 6, where the engine plays the count of the match (an ALSA device of 8
// channels only). Wine 8's closest match fills only its first 22 bytes, the
// rest of its mask and its SubFormat are stray bytes: where the float
// question is answered with a match (a device of 1, 3 or 5 channels), the
// engine's Initialize fails, and so does this one. So the open asks first,
// on a client of its own, before any XAudio2 object exists. On failure,
// `step` names the call that failed.
HRESULT EndpointOpens(IMMDevice* device, const char*& step) {
  IAudioClient* client = nullptr;
  step = "IMMDevice::Activate(IAudioClient) on the default playback device";
  HRESULT hr = device->Activate(kIAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
  if (SUCCEEDED(hr) && client == nullptr) hr = E_POINTER;
  WAVEFORMATEX* mix = nullptr;
  if (SUCCEEDED(hr)) {
    step = "IAudioClient::GetMixFormat on the default playback device";
    hr = client->GetMixFormat(&mix);
    if (SUCCEEDED(hr) && mix == nullptr) hr = E_POINTER;
  }
  if (SUCCEEDED(hr)) {
    step = "IAudioClient::Initialize (32-bit float, shared mode) on the default playback device";
    if (mix->wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix->cbSize >= kExtensibleSize)
      reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix)->SubFormat = kSubtypePcm;
    WORD channels = mix->nChannels;
    if (WAVEFORMATEX* match = ClosestMatch(client, mix)) {
      channels = match->nChannels;
      CoTaskMemFree(match);
    }
    WAVEFORMATEXTENSIBLE asked = FloatFormat(channels, mix->nSamplesPerSec, EngineChannelMask(channels));
    if (WAVEFORMATEX* match = ClosestMatch(client, &asked.Format)) {
      asked = WAVEFORMATEXTENSIBLE{};
      std::memcpy(&asked, match, std::min(sizeof(WAVEFORMATEX) + match->cbSize, sizeof asked));
      CoTaskMemFree(match);
    }
    constexpr REFERENCE_TIME kEngineBuffer = 300000;  // 30 ms in 100 ns units
    static constexpr GUID kNoSession{};
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kEngineBuffer, 0, &asked.Format,
                            &kNoSession);
  }
  CoTaskMemFree(mix);
  ReleaseCom(client);
  return hr;
}

template <typename F>
F Function(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(g_library, name)));
}

void OpenOutputDevice(OutputDevice& d) {
  g_device_lost.store(false);
  IMMDevice* endpoint = DefaultPlaybackDevice();
  if (!endpoint) return;
  const char* check = nullptr;
  if (const HRESULT hr = EndpointOpens(endpoint, check); FAILED(hr)) {
    ReleaseCom(endpoint);
    return Fail(d, check, hr);
  }
  if (!g_library) g_library = LoadLibraryExW(L"xaudio2_9.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!g_library) {
    ReleaseCom(endpoint);
    return Fail(d, "XAudio2Create", HRESULT(0x80070000 | (GetLastError() & 0xFFFF)));
  }
  if (!g_create_versioned && !g_create) {
    g_create_versioned = Function<CreateWithVersionInfo>("XAudio2CreateWithVersionInfo");
    if (!g_create_versioned) g_create = Function<CreatePlain>("XAudio2Create");
    if (!g_create_versioned && !g_create) {
      ReleaseCom(endpoint);
      return Fail(d, "XAudio2Create", HRESULT(0x80070000 | (GetLastError() & 0xFFFF)));
    }
  }
  HRESULT hr = g_create_versioned ? g_create_versioned(&d.engine, 0, XAUDIO2_PROCESSOR(1), 0x0A000010)
                                   : g_create(&d.engine, 0, XAUDIO2_PROCESSOR(1));
  const char* step = "XAudio2Create";
  if (SUCCEEDED(hr)) {
    step = "RegisterForCallbacks";
    hr = d.engine->RegisterForCallbacks(&g_watch);
  }
  if (SUCCEEDED(hr)) {
    step = "CreateMasteringVoice";
    hr = d.engine->CreateMasteringVoice(&d.master, 0, 0, 0, nullptr, nullptr, AudioCategory_GameEffects);
  }
  if (SUCCEEDED(hr)) {
    step = "CreateSourceVoice";
    const WAVEFORMATEXTENSIBLE format = FloatFormat(6, 48000, 0x3F);
    hr = d.engine->CreateSourceVoice(&d.source, &format.Format, 0, 2.0f, nullptr, nullptr, nullptr);
  }
  if (FAILED(hr)) {
    ReleaseCom(endpoint);
    return Fail(d, step, hr);
  }
  LogPlaybackDevice(endpoint);
  ReleaseCom(endpoint);
  ApplyChannelLayout(d);
  d.ok = true;
  g_failure_logged.store(false);
}

// Mixes the next packet; every mix is counted, also those thrown away.
void MixPacket(const MixCallback& mix, float* packet) {
  const auto start = std::chrono::steady_clock::now();
  mix(packet, kFrames);
  ++g_mixes;
  g_mix_microseconds = uint32_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

uint64_t RecordMicroseconds() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_record_start).count());
}

void Submit(OutputDevice& d, float* packet) {
  XAUDIO2_BUFFER buffer{};
  buffer.AudioBytes = kPacketBytes;
  buffer.pAudioData = reinterpret_cast<const BYTE*>(packet);
  // The record holds what the device took: a packet it refused is not
  // there, and the mix numbers show it missing.
  if (SUCCEEDED(d.source->SubmitSourceBuffer(&buffer, nullptr)) && g_record) {
    // Asked after the hand-over: a count of two or more shows that the
    // device still had the previous packet when this one came.
    XAUDIO2_VOICE_STATE state{};
    d.source->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    g_record->Packet(RecordMicroseconds(), g_mixes - 1, state.BuffersQueued, g_mix_microseconds, packet,
                     buffer.AudioBytes / (6 * sizeof(float)));
  }
}

void NotePeak(const float* packet) {
  float peak = g_peak.load();
  for (unsigned i = 0; i < kPacketFloats; ++i) peak = std::max(peak, std::fabs(packet[i]));
  g_peak.store(peak);
  if (!g_first_sound.load() && peak > 0.001f) {
    g_first_sound.store(true);
    Log(LogInfo, "audio: the game's first sound reached the output");
  }
}

// A test stall that the device hears: the output first lets the device take
// all it has queued, then waits. A stall alone is not heard when the sound
// server stands still over it, as it does now and then under load: the
// device then still has packets when the output goes on.
void StallDry(OutputDevice& d, uint32_t milliseconds) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    XAUDIO2_VOICE_STATE state{};
    d.source->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    if (state.BuffersQueued == 0 || g_device_lost.load() || g_stopping.load() ||
        std::chrono::steady_clock::now() > bound)
      break;
    Sleep(1);
  }
  Sleep(milliseconds);
}

// One device run, until the device is lost. False when the ring could not be
// allocated: the device is closed and the caller goes the silent way.
bool DeviceRun(OutputDevice& d, const MixCallback& mix) {
  float* ring = static_cast<float*>(_aligned_malloc(kRingPackets * kPacketBytes, 32));
  if (ring == nullptr) {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) Log(LogError, "audio: no memory for the output ring, no sound");
    Close(d);
    return false;
  }
  d.source->Start(0, 0);
  std::fill(ring, ring + kRingPackets * kPacketFloats, 0.0f);
  uint32_t n = 0, target = 3;
  while (!g_device_lost.load() && !g_stopping.load()) {
    if (TakeRelayoutRequest()) ApplyChannelLayout(d);
    XAUDIO2_VOICE_STATE state{};
    d.source->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    const uint32_t queued = state.BuffersQueued;
    if (target <= 9 && n != 0 && queued == 0) {
      Log(LogVerbose, "audio: output starved, queueing %u ms", (target + 1) * 10);
      ++target;
    }
    if (queued >= target) {
      Sleep(2);
      continue;
    }
    float* packet = ring + (n % kRingPackets) * kPacketFloats;
    const uint32_t started = SoundsStarted.load();  // each of these sounds is in this mix or came before it
    MixPacket(mix, packet);
    NotePeak(packet);
    if (g_faults.Active()) {
      const FaultAction fault = g_faults.Next(started);
      if (fault.stall_ms) StallDry(d, fault.stall_ms);
      if (fault.drop) continue;
      if (fault.mute) std::fill(packet, packet + kPacketFloats, 0.0f);
    }
    if (n == 3000) {
      XAUDIO2_VOICE_STATE played{};
      d.source->GetState(&played, 0);
      Log(LogInfo, "audio: after 30 s the loudest sample was %.3f of full scale, the device has played %.1f s",
          double(g_peak.load()), double(played.SamplesPlayed) / 48000.0);
    }
    Submit(d, packet);
    ++n;
  }
  if (g_record && !g_stopping.load()) {
    XAUDIO2_VOICE_STATE state{};
    d.source->GetState(&state, XAUDIO2_VOICE_NOSAMPLESPLAYED);
    g_record->Lost(RecordMicroseconds(), state.BuffersQueued);
  }
  Close(d);  // the source voice reads the ring until it is destroyed
  _aligned_free(ring);
  if (!g_stopping.load()) Log(LogInfo, "audio: output device lost, reopening");
  return true;
}

// One second of mixer pulls at real-time pace, thrown away.
void SilentSecond(const MixCallback& mix) {
  std::vector<float> packet(kPacketFloats, 0.0f);
  const auto t0 = std::chrono::steady_clock::now();
  for (unsigned k = 0; k < 100 && !g_stopping.load();) {
    while (k < 100 && std::chrono::steady_clock::now() - t0 > std::chrono::milliseconds(10 * k)) {
      MixPacket(mix, packet.data());
      ++k;
    }
    Sleep(2);
  }
}

void OutputThread(MixCallback mix, std::promise<int>& opened) {
  kernel::SetHostThreadName("audio");
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  OutputDevice device;
  OpenOutputDevice(device);
  opened.set_value(1);
  if (!device.ok) Log(LogError, "audio: XAudio2 unavailable, no sound");
  while (!g_stopping.load()) {
    if (!device.ok || !DeviceRun(device, mix)) SilentSecond(mix);
    if (!g_stopping.load()) OpenOutputDevice(device);
  }
  Close(device);
  CoUninitialize();
  if (g_record) g_record->Flush();
  ThreadState().stopped.set_value();
  ParkStoppedThread();
}

}  // namespace

void StartOutput(MixCallback mix) {
  g_record = OutputRecord::FromEnvironment();
  g_record_start = std::chrono::steady_clock::now();
  if (const char* fault = std::getenv("VARNIX_OUTPUT_FAULT")) {
    g_faults = OutputFaults(ParseOutputFaults(fault));
    Log(LogInfo, "audio: %s the test faults \"%s\"", g_faults.Active() ? "the output takes" : "the output ignores",
        fault);
  }
  auto opened = std::make_shared<std::promise<int>>();
  std::future<int> done = opened->get_future();
  if (!kernel::SpawnHostThread([mix = std::move(mix), opened]() mutable { OutputThread(std::move(mix), *opened); })) {
    Log(LogError, "audio: the output thread could not be started");
    return;
  }
  ThreadState().started = true;
  done.wait();
}

void StopOutput() {
  if (!ThreadState().started) return;
  g_stopping.store(true);
  ThreadState().left.wait();
}

bool StopOutputWithin(unsigned milliseconds) {
  if (!ThreadState().started) return true;
  g_stopping.store(true);
  return ThreadState().left.wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::ready;
}

void ParkStoppedThread() {
  for (;;) Sleep(INFINITE);
}

}  // namespace audio
