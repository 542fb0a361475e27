// Settings that buffers and streams share (pause, levels, pitch, routing,
// mix bins, 3D parameters and voice data), one body for both exports, and
// the listener, which belongs to the DirectSound object.
#include "audio/buffer_ops.h"
#include "audio/dsound_call.h"
#include "audio/gains.h"
#include "audio/voice_properties.h"

using audio::Arg;
using audio::FloatArg;

namespace {

uint32_t Checked(bool read) { return read ? audio::kOk : audio::kDsErrInvalidParam; }

}  // namespace

// Pause(this, mode)
DSOUND_VOICE_SETTER(sub_FFFF005C, sub_00497A70, 2, {
  audio::Pause(voice, Arg(ctx, 1));
  return audio::kOk;
})
// SetVolume(this, mB)
DSOUND_VOICE_SETTER(sub_00497FC0, sub_00497EF3, 2, {
  voice.volume_gain = audio::VolumeGain(int32_t(Arg(ctx, 1)));
  return audio::kOk;
})
// SetHeadroom(this, mB)
DSOUND_VOICE_SETTER(sub_00497FDC, sub_FFFF0007, 2, {
  voice.headroom_gain = audio::HeadroomGain(int32_t(Arg(ctx, 1)));
  return audio::kOk;
})
// SetFrequency(this, Hz): 0 plays at the format's rate.
DSOUND_VOICE_SETTER(sub_004988F4, sub_FFFF0006, 2, {
  voice.frequency = Arg(ctx, 1);
  return audio::kOk;
})
// SetPitch(this, pitch)
DSOUND_VOICE_SETTER(sub_FFFFFF19, sub_FFFFFF1E, 2, {
  voice.frequency = audio::PitchFrequency(int32_t(Arg(ctx, 1)));
  return audio::kOk;
})
// SetOutputBuffer(this, buffer): 0 mixes the voice directly.
DSOUND_VOICE_SETTER(sub_FFFF0064, sub_FFFFFF20, 2, {
  voice.output_buffer = Arg(ctx, 1);
  return audio::kOk;
})
// SetMixBins(this, mix-bin block)
DSOUND_VOICE_SETTER(sub_00498910, sub_FFFF000C, 2, { return Checked(audio::LoadMixBins(voice, Arg(ctx, 1))); })
// SetMixBinVolumes(this, mix-bin block)
DSOUND_VOICE_SETTER(sub_FFFF0063, sub_FFFF000B, 2, { return Checked(audio::SetMixBinVolumes(voice, Arg(ctx, 1))); })
// GetVoiceProperties(this, out block)
DSOUND_VOICE_SETTER(sub_FFFFFF16, sub_FFFFFF1B, 2, { return Checked(audio::WriteVoiceProperties(voice, Arg(ctx, 1))); })
// Set3DVoiceData(this, block)
DSOUND_VOICE_SETTER(sub_FFFFFF17, sub_FFFFFF1C, 2, { return Checked(audio::Apply3DVoiceData(voice, Arg(ctx, 1))); })
// Use3DVoiceData(this, bool)
DSOUND_VOICE_SETTER(sub_FFFFFF18, sub_FFFFFF1D, 2, {
  voice.use_voice_data = Arg(ctx, 1) != 0;
  return audio::kOk;
})
// SetPosition(this, x, y, z, apply)
DSOUND_VOICE_SETTER(sub_00498994, sub_FFFF000D, 5, {
  voice.position = {FloatArg(ctx, 1), FloatArg(ctx, 2), FloatArg(ctx, 3)};
  return audio::kOk;
})
// SetMinDistance(this, distance, apply)
DSOUND_VOICE_SETTER(sub_00498950, sub_FFFF000A, 3, {
  voice.min_distance = FloatArg(ctx, 1);
  return audio::kOk;
})
// SetMaxDistance(this, distance, apply)
DSOUND_VOICE_SETTER(sub_0049892C, sub_FFFF0009, 3, {
  voice.max_distance = FloatArg(ctx, 1);
  return audio::kOk;
})
// SetI3DL2Source(this, block, apply)
DSOUND_VOICE_SETTER(sub_004989FE, sub_FFFF0008, 3, { return Checked(audio::SetI3DL2Source(voice, Arg(ctx, 1))); })

// The listener: IDirectSound_SetPosition(this, x, y, z, apply)
VARNIX_OVERRIDE(sub_004998F8) {
  {
    std::lock_guard<std::mutex> lock(audio::DirectSoundLock);
    audio::ListenerPosition = {FloatArg(ctx, 1), FloatArg(ctx, 2), FloatArg(ctx, 3)};
  }
  audio::Finish(ctx, audio::kOk, 5);
}

// IDirectSound_SetOrientation(this, front x, y, z, top x, y, z, apply)
VARNIX_OVERRIDE(sub_004998AE) {
  {
    std::lock_guard<std::mutex> lock(audio::DirectSoundLock);
    audio::ListenerFront = {FloatArg(ctx, 1), FloatArg(ctx, 2), FloatArg(ctx, 3)};
    audio::ListenerTop = {FloatArg(ctx, 4), FloatArg(ctx, 5), FloatArg(ctx, 6)};
  }
  audio::Finish(ctx, audio::kOk, 8);
}

// IDirectSound_SetAllParameters(this, listener block, apply)
VARNIX_OVERRIDE(sub_FFFFFF21) {
  audio::BindGuestMemory();
  bool read;
  {
    std::lock_guard<std::mutex> lock(audio::DirectSoundLock);
    read = audio::SetListenerParameters(Arg(ctx, 1));
  }
  audio::Finish(ctx, Checked(read), 3);
}

// IDirectSound_SetI3DL2Listener(this, block, apply)
VARNIX_OVERRIDE(sub_00499962) {
  audio::BindGuestMemory();
  bool read;
  {
    std::lock_guard<std::mutex> lock(audio::DirectSoundLock);
    read = audio::SetI3DL2Listener(Arg(ctx, 1));
  }
  audio::Finish(ctx, Checked(read), 3);
}
