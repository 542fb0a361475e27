// The game's sound-buffer methods that streams do not share: reference
// counts, direct access to the sample memory, playing, positions and regions.
#include "audio/buffer_ops.h"
#include "audio/dsound_call.h"
#include "audio/guest_allocation.h"
#include "audio/voice_properties.h"

using audio::BufferCall;
using audio::Voice;

// IDirectSoundBuffer_AddRef(this)
VARNIX_OVERRIDE(sub_FFFFFF15) {
  BufferCall(ctx, 1, [](Voice& v) { return uint32_t(++v.ref_count); });
}

// IDirectSoundBuffer_Release(this)
VARNIX_OVERRIDE(sub_00497065) {
  BufferCall(ctx, 1, [](Voice& v) {
    const int32_t previous = v.ref_count--;
    if (previous != 1 && v.ref_count >= 0) return uint32_t(v.ref_count);
    audio::DestroyGuestVoice(v);
    return 0u;
  });
}

// IDirectSoundBuffer_Lock(this, offset, bytes, out pointer 1, out bytes 1, out pointer 2, out bytes 2, flags)
VARNIX_OVERRIDE(sub_00498070) {
  BufferCall(ctx, 8, [&](Voice& v) {
    const uint32_t out_pointer1 = audio::Arg(ctx, 3), out_bytes1 = audio::Arg(ctx, 4);
    const uint32_t out_pointer2 = audio::Arg(ctx, 5), out_bytes2 = audio::Arg(ctx, 6);
    if (!audio::Readable(out_pointer1, 4) || !audio::Readable(out_bytes1, 4) ||
        (out_pointer2 && !audio::Readable(out_pointer2, 4)) || (out_bytes2 && !audio::Readable(out_bytes2, 4)))
      return audio::kDsErrInvalidParam;
    audio::LockedRegion region;
    const uint32_t result = audio::Lock(v, audio::Arg(ctx, 1), audio::Arg(ctx, 2), audio::Arg(ctx, 7), region);
    if (result != audio::kOk) return result;
    // Checked above for the common mistake; written guarded, since another
    // thread may free a word's page in between.
    bool written = audio::WriteOut(out_pointer1, region.pointer1) && audio::WriteOut(out_bytes1, region.bytes1);
    if (out_pointer2) written = audio::WriteOut(out_pointer2, region.pointer2) && written;
    if (out_bytes2) written = audio::WriteOut(out_bytes2, region.bytes2) && written;
    return written ? audio::kOk : audio::kDsErrInvalidParam;
  });
}

// IDirectSoundBuffer_Unlock(this, pointer 1, bytes 1, pointer 2, bytes 2): Lock
// handed out the guest memory itself.
VARNIX_OVERRIDE(sub_00497060) {
  BufferCall(ctx, 5, [](Voice&) { return audio::kOk; });
}

// IDirectSoundBuffer_SetBufferData(this, data address, bytes)
VARNIX_OVERRIDE(sub_00498F59) {
  BufferCall(ctx, 3, [&](Voice& v) { return audio::SetBufferData(v, audio::Arg(ctx, 1), audio::Arg(ctx, 2)); });
}

// IDirectSoundBuffer_Play(this, reserved, reserved, flags)
VARNIX_OVERRIDE(sub_00497FF8) {
  BufferCall(ctx, 4, [&](Voice& v) {
    audio::Play(v, audio::Arg(ctx, 3));
    return audio::kOk;
  });
}

// IDirectSoundBuffer_Stop(this): the position stays.
VARNIX_OVERRIDE(sub_0049801C) {
  BufferCall(ctx, 1, [](Voice& v) {
    v.playing = false;
    return audio::kOk;
  });
}

// IDirectSoundBuffer_StopEx(this, time (two words), flags): stops at once.
VARNIX_OVERRIDE(sub_FFFF0067) {
  BufferCall(ctx, 4, [](Voice& v) {
    v.playing = false;
    return audio::kOk;
  });
}

// IDirectSoundBuffer_GetStatus(this, out status)
VARNIX_OVERRIDE(sub_00498034) {
  BufferCall(ctx, 2, [&](Voice& v) {
    return audio::WriteOut(audio::Arg(ctx, 1), audio::BufferStatus(v)) ? audio::kOk : audio::kDsErrInvalidParam;
  });
}

// IDirectSoundBuffer_GetCurrentPosition(this, out play, out write)
VARNIX_OVERRIDE(sub_00498050) {
  BufferCall(ctx, 3, [&](Voice& v) {
    uint32_t play, write;
    audio::CurrentPosition(v, play, write);
    const uint32_t out_play = audio::Arg(ctx, 1), out_write = audio::Arg(ctx, 2);
    if ((out_play && !audio::Readable(out_play, 4)) || (out_write && !audio::Readable(out_write, 4)))
      return audio::kDsErrInvalidParam;
    bool written = true;
    if (out_play) written = audio::WriteOut(out_play, play);
    if (out_write) written = audio::WriteOut(out_write, write) && written;
    return written ? audio::kOk : audio::kDsErrInvalidParam;
  });
}

// IDirectSoundBuffer_SetCurrentPosition(this, byte position)
VARNIX_OVERRIDE(sub_FFFF005E) {
  BufferCall(ctx, 2, [&](Voice& v) {
    audio::SetCurrentPosition(v, audio::Arg(ctx, 1));
    return audio::kOk;
  });
}

// IDirectSoundBuffer_SetPlayRegion(this, start, length)
VARNIX_OVERRIDE(sub_FFFF0065) {
  BufferCall(ctx, 3, [&](Voice& v) { return audio::SetPlayRegion(v, audio::Arg(ctx, 1), audio::Arg(ctx, 2)); });
}

// IDirectSoundBuffer_SetLoopRegion(this, start, length)
VARNIX_OVERRIDE(sub_FFFF0062) {
  BufferCall(ctx, 3, [&](Voice& v) { return audio::SetLoopRegion(v, audio::Arg(ctx, 1), audio::Arg(ctx, 2)); });
}

// IDirectSoundBuffer_SetFormat(this, format address)
VARNIX_OVERRIDE(sub_FFFF0061) {
  BufferCall(ctx, 2, [&](Voice& v) { return audio::SetFormat(v, audio::Arg(ctx, 1)) ? audio::kOk : audio::kDsErrInvalidParam; });
}

// IDirectSoundBuffer_SetMode(this, mode, apply)
VARNIX_OVERRIDE(sub_00498974) {
  BufferCall(ctx, 3, [&](Voice& v) {
    v.mode_3d = audio::Arg(ctx, 1);
    return audio::kOk;
  });
}

// IDirectSoundBuffer_SetAllParameters(this, block, apply)
VARNIX_OVERRIDE(sub_FFFF005D) {
  BufferCall(ctx, 3, [&](Voice& v) { return audio::SetAllParameters(v, audio::Arg(ctx, 1)) ? audio::kOk : audio::kDsErrInvalidParam; });
}

// IDirectSoundBuffer_SetRolloffCurve(this, points, count, apply)
VARNIX_OVERRIDE(sub_FFFF0066) {
  BufferCall(ctx, 4, [&](Voice& v) {
    return audio::SetRolloffCurve(v, audio::Arg(ctx, 1), audio::Arg(ctx, 2)) ? audio::kOk : audio::kDsErrInvalidParam;
  });
}

// Methods the system accepts for a known buffer and otherwise ignores.
VARNIX_OVERRIDE(sub_FFFF005F) { BufferCall(ctx, 2, [](Voice&) { return audio::kOk; }); }
VARNIX_OVERRIDE(sub_FFFF0060) { BufferCall(ctx, 2, [](Voice&) { return audio::kOk; }); }
VARNIX_OVERRIDE(sub_FFFFFF1A) { BufferCall(ctx, 2, [](Voice&) { return audio::kOk; }); }
VARNIX_OVERRIDE(sub_FFFFFF14) { BufferCall(ctx, 3, [](Voice&) { return audio::kOk; }); }
VARNIX_OVERRIDE(sub_004989C9) { BufferCall(ctx, 5, [](Voice&) { return audio::kOk; }); }
