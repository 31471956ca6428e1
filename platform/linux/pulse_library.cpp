// The PulseAudio client functions pulse_audio.cpp calls, opened from libpulse on first use instead
// of being linked. Audio starts after the window has shown; a linked libpulse would load it, its
// common library and the sound-file codecs it depends on (FLAC, Vorbis, Opus, MPEG) before that.
//
// Each function here has the name and signature libpulse's headers declare, so the compiler checks
// them against the headers, and calls the library's own function. When the library cannot be
// opened, every call fails the way the library reports failure (no main loop, a failed state, an
// error code) and pa_strerror says why.

#include <pulse/pulseaudio.h>

#include "platform/linux/lazy_library.h"

namespace {

const kivo::platform::lazy::Library& pulse() {
    static const auto opened = kivo::platform::lazy::open_library("libpulse.so.0");
    return opened;
}

}  // namespace

#define KIVO_PULSE_CALL(result, name, params, args, fallback) \
    KIVO_LAZY_CALL(pulse, result, name, params, args, fallback)
#define KIVO_PULSE_VOID(name, params, args) KIVO_LAZY_VOID(pulse, name, params, args)

KIVO_PULSE_CALL(pa_mainloop*, pa_mainloop_new, (void), (), nullptr)
KIVO_PULSE_VOID(pa_mainloop_free, (pa_mainloop * m), (m))
KIVO_PULSE_CALL(pa_mainloop_api*, pa_mainloop_get_api, (pa_mainloop * m), (m), nullptr)
KIVO_PULSE_CALL(int, pa_mainloop_iterate, (pa_mainloop * m, int block, int* retval),
                (m, block, retval), -1)
KIVO_PULSE_VOID(pa_mainloop_wakeup, (pa_mainloop * m), (m))
KIVO_PULSE_VOID(pa_mainloop_set_poll_func,
                (pa_mainloop * m, pa_poll_func poll_func, void* userdata), (m, poll_func, userdata))

KIVO_PULSE_CALL(pa_context*, pa_context_new, (pa_mainloop_api * api, const char* name), (api, name),
                nullptr)
KIVO_PULSE_VOID(pa_context_unref, (pa_context * c), (c))
KIVO_PULSE_CALL(int, pa_context_connect,
                (pa_context * c, const char* server, pa_context_flags_t flags,
                 const pa_spawn_api* api),
                (c, server, flags, api), -PA_ERR_NOTSUPPORTED)
KIVO_PULSE_VOID(pa_context_disconnect, (pa_context * c), (c))
KIVO_PULSE_CALL(int, pa_context_errno, (const pa_context* c), (c), PA_ERR_NOTSUPPORTED)
KIVO_PULSE_CALL(pa_context_state_t, pa_context_get_state, (const pa_context* c), (c),
                PA_CONTEXT_FAILED)
KIVO_PULSE_VOID(pa_context_set_state_callback,
                (pa_context * c, pa_context_notify_cb_t cb, void* userdata), (c, cb, userdata))
KIVO_PULSE_CALL(pa_operation*, pa_context_get_sink_info_by_name,
                (pa_context * c, const char* name, pa_sink_info_cb_t cb, void* userdata),
                (c, name, cb, userdata), nullptr)
KIVO_PULSE_CALL(pa_operation*, pa_context_get_source_info_by_name,
                (pa_context * c, const char* name, pa_source_info_cb_t cb, void* userdata),
                (c, name, cb, userdata), nullptr)

KIVO_PULSE_VOID(pa_operation_unref, (pa_operation * o), (o))
KIVO_PULSE_VOID(pa_operation_cancel, (pa_operation * o), (o))

KIVO_PULSE_CALL(pa_stream*, pa_stream_new,
                (pa_context * c, const char* name, const pa_sample_spec* ss,
                 const pa_channel_map* map),
                (c, name, ss, map), nullptr)
KIVO_PULSE_VOID(pa_stream_unref, (pa_stream * s), (s))
KIVO_PULSE_CALL(int, pa_stream_connect_record,
                (pa_stream * s, const char* dev, const pa_buffer_attr* attr,
                 pa_stream_flags_t flags),
                (s, dev, attr, flags), -PA_ERR_NOTSUPPORTED)
KIVO_PULSE_CALL(int, pa_stream_disconnect, (pa_stream * s), (s), -PA_ERR_NOTSUPPORTED)
KIVO_PULSE_CALL(pa_stream_state_t, pa_stream_get_state, (const pa_stream* s), (s), PA_STREAM_FAILED)
KIVO_PULSE_CALL(pa_context*, pa_stream_get_context, (const pa_stream* s), (s), nullptr)
KIVO_PULSE_VOID(pa_stream_set_state_callback,
                (pa_stream * s, pa_stream_notify_cb_t cb, void* userdata), (s, cb, userdata))
KIVO_PULSE_VOID(pa_stream_set_read_callback,
                (pa_stream * s, pa_stream_request_cb_t cb, void* userdata), (s, cb, userdata))
KIVO_PULSE_CALL(int, pa_stream_peek, (pa_stream * s, const void** data, size_t* nbytes),
                (s, data, nbytes), -PA_ERR_NOTSUPPORTED)
KIVO_PULSE_CALL(int, pa_stream_drop, (pa_stream * s), (s), -PA_ERR_NOTSUPPORTED)
KIVO_PULSE_CALL(pa_operation*, pa_stream_cork,
                (pa_stream * s, int b, pa_stream_success_cb_t cb, void* userdata),
                (s, b, cb, userdata), nullptr)

KIVO_PULSE_CALL(int, pa_sample_spec_valid, (const pa_sample_spec* spec), (spec), 0)
KIVO_PULSE_CALL(size_t, pa_usec_to_bytes, (pa_usec_t t, const pa_sample_spec* spec), (t, spec), 0)

extern "C" const char* pa_strerror(int error) {
    static const auto real =
        kivo::platform::lazy::resolve<decltype(&::pa_strerror)>(pulse(), "pa_strerror");
    if (!real)
        return pulse().handle ? "unknown PulseAudio error" : pulse().failure.c_str();
    return real(error);
}
