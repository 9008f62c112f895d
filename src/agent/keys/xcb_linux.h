#pragma once
// libxcb and the two extensions the keys use (XTest, XKB), loaded at run time so that
// the agent starts on a desktop without them; the waits on a server, each with a limit.
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"

namespace agent {

constexpr uint16_t kCoreKeyboard = 0x100;  // XCB_XKB_ID_USE_CORE_KBD

// How long the server may take to answer; while the agent is stopping, less.
constexpr std::chrono::milliseconds kAnswer{2000};
constexpr std::chrono::milliseconds kAnswerStopping{200};

struct Xcb {
  decltype(&xcb_connect) connect;
  decltype(&xcb_disconnect) disconnect;
  decltype(&xcb_connection_has_error) hasError;
  decltype(&xcb_get_file_descriptor) fd;
  decltype(&xcb_get_setup) setup;
  decltype(&xcb_flush) flush;
  decltype(&xcb_poll_for_event) pollEvent;
  decltype(&xcb_get_extension_data) extensionData;
  decltype(&xcb_get_input_focus) getFocus;
  decltype(&xcb_get_input_focus_reply) getFocusReply;
  decltype(&xcb_query_keymap) queryKeymap;
  decltype(&xcb_query_keymap_reply) queryKeymapReply;
  decltype(&xcb_change_keyboard_mapping) changeMapping;
  decltype(&xcb_poll_for_reply) pollReply;
  decltype(&xcb_setup_roots_iterator) roots;
  decltype(&xcb_intern_atom) internAtom;
  decltype(&xcb_change_property) changeProperty;
  decltype(&xcb_delete_property) deleteProperty;
  decltype(&xcb_get_property) getProperty;
  decltype(&xcb_get_property_value) propertyValue;
  decltype(&xcb_get_property_value_length) propertyLength;
  decltype(&xcb_grab_server) grab;
  decltype(&xcb_ungrab_server) ungrab;
  decltype(&xcb_test_fake_input) fakeInput;
  xcb_extension_t* testId;
  xcb_extension_t* xkbId;
  // xcb/xkb.h is not C++ (a member named "explicit"): the one call, declared here.
  xcb_void_cookie_t (*latchLock)(xcb_connection_t*, uint16_t device, uint8_t affectModLocks,
                                 uint8_t modLocks, uint8_t lockGroup, uint8_t groupLock,
                                 uint8_t affectModLatches, uint8_t latchGroup, uint16_t groupLatch);
  xcb_void_cookie_t (*selectEvents)(xcb_connection_t*, uint16_t device, uint16_t affectWhich,
                                    uint16_t clear, uint16_t selectAll, uint16_t affectMap,
                                    uint16_t map, const void* details);
};

/// The libraries' calls, loaded at the first call and shared by every later one.
base::Error loadXcb(Xcb* x);

/// Waits for the reply to a request, no longer than the server may take to answer (less
/// once the agent is stopping); nullptr when it did not come, *timedOut set when for
/// want of time. The reply is the caller's to free.
void* waitReply(const Xcb& x, xcb_connection_t* c, unsigned int sequence, bool* timedOut);

xcb_window_t rootOf(const Xcb& x, xcb_connection_t* c);

/// The keycodes down now, in order; none when the server did not say in time.
std::vector<uint8_t> keysDown(const Xcb& x, xcb_connection_t* c, bool* timedOut);

/// What a new connection is made ready with before it is handed over; it sets *timedOut
/// when a reply did not come in time.
using XcbSetUp = std::function<base::Error(xcb_connection_t* c, bool* timedOut)>;

/// Connects to $DISPLAY and sets the connection up, waited for no longer than the server
/// may take to answer: the connection is *out's to disconnect.
base::Error openXcb(const Xcb& x, XcbSetUp setUp, xcb_connection_t** out);

}  // namespace agent
