// The game's sound-stream methods that buffers do not share: reference
// counts, packets, status and information, discontinuities and flushes.
// Each delivers the callbacks its own flush produced before it returns.
#include "audio/buffer_ops.h"
#include "audio/dsound_call.h"

using audio::Arg;
using audio::StreamCall;
using audio::Voice;

// CDirectSoundStream_AddRef(this)
VARNIX_OVERRIDE(sub_00497814) {
  StreamCall(ctx, 1, [](Voice& v) { return uint32_t(++v.ref_count); });
}

// CDirectSoundStream_Release(this): the flushed callbacks run after the object is gone.
VARNIX_OVERRIDE(sub_0049785B) {
  StreamCall(ctx, 1, [](Voice& v) {
    const int32_t previous = v.ref_count--;
    if (previous != 1 && v.ref_count >= 0) return uint32_t(v.ref_count);
    audio::FlushPackets(v);
    audio::DestroyGuestVoice(v);
    return 0u;
  });
}

// CDirectSoundStream_Process(this, input packet, output packet)
VARNIX_OVERRIDE(sub_004979F9) {
  StreamCall(ctx, 3, [&](Voice& v) {
    const uint32_t packet = Arg(ctx, 1);
    if (packet == 0) return audio::kOk;
    return audio::QueuePacket(v, packet) ? audio::kOk : audio::kDsErrInvalidParam;
  });
}

// CDirectSoundStream_GetInfo(this, out info)
VARNIX_OVERRIDE(sub_004978A9) {
  StreamCall(ctx, 2, [&](Voice& v) {
    const uint32_t out = Arg(ctx, 1);
    if (!audio::Readable(out, 16)) return audio::kDsErrInvalidParam;
    return audio::WriteOutWords(out, {3, audio::StreamInputUnit(v), 0, 0}) ? audio::kOk : audio::kDsErrInvalidParam;
  });
}

// CDirectSoundStream_GetStatus(this, out status)
VARNIX_OVERRIDE(sub_004979A8) {
  StreamCall(ctx, 2, [&](Voice& v) {
    return audio::WriteOut(Arg(ctx, 1), audio::StreamStatus(v)) ? audio::kOk : audio::kDsErrInvalidParam;
  });
}

// CDirectSoundStream_Discontinuity(this)
VARNIX_OVERRIDE(sub_00497910) {
  StreamCall(ctx, 1, [](Voice& v) {
    audio::Discontinuity(v);
    return audio::kOk;
  });
}

// CDirectSoundStream_Flush(this)
VARNIX_OVERRIDE(sub_0049795D) {
  StreamCall(ctx, 1, [](Voice& v) {
    audio::FlushPackets(v);
    return audio::kOk;
  });
}

// CDirectSoundStream_FlushEx(this, time (two words), flags)
VARNIX_OVERRIDE(sub_00497AC1) {
  StreamCall(ctx, 4, [&](Voice& v) {
    if (Arg(ctx, 3) == 0 || v.stream_active) audio::FlushPackets(v);
    return audio::kOk;
  });
}

// CDirectSoundStream_SetFormat(this, format address)
VARNIX_OVERRIDE(sub_FFFF0005) {
  StreamCall(ctx, 2, [&](Voice& v) {
    audio::FlushPackets(v);
    return audio::SetFormat(v, Arg(ctx, 1)) ? audio::kOk : audio::kDsErrInvalidParam;
  });
}

// CDirectSoundStream_PauseEx(this, time (two words), mode)
VARNIX_OVERRIDE(sub_FFFFFF10) {
  StreamCall(ctx, 4, [&](Voice& v) {
    audio::Pause(v, Arg(ctx, 3));
    return audio::kOk;
  });
}

// Methods the system accepts for a known stream and otherwise ignores.
VARNIX_OVERRIDE(sub_FFFF0004) { StreamCall(ctx, 2, [](Voice&) { return audio::kOk; }); }
VARNIX_OVERRIDE(sub_FFFFFF1F) { StreamCall(ctx, 2, [](Voice&) { return audio::kOk; }); }
VARNIX_OVERRIDE(sub_FFFFFF11) { StreamCall(ctx, 3, [](Voice&) { return audio::kOk; }); }
VARNIX_OVERRIDE(sub_FFFF000E) { StreamCall(ctx, 5, [](Voice&) { return audio::kOk; }); }
