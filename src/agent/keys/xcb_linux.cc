#include "agent/keys/xcb_linux.h"

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/keys/key_backend_linux.h"
#include "agent/keys/keycodes_linux.h"
#include "base/env.h"
#include "base/library.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

base::Error fillXcb(Xcb* x) {
  if (auto err = base::loadLibrary("libxcb.so.1", "libxcb1",
                                   {{"xcb_connect", &x->connect},
                                    {"xcb_disconnect", &x->disconnect},
                                    {"xcb_connection_has_error", &x->hasError},
                                    {"xcb_get_file_descriptor", &x->fd},
                                    {"xcb_get_setup", &x->setup},
                                    {"xcb_flush", &x->flush},
                                    {"xcb_poll_for_event", &x->pollEvent},
                                    {"xcb_get_extension_data", &x->extensionData},
                                    {"xcb_get_input_focus", &x->getFocus},
                                    {"xcb_get_input_focus_reply", &x->getFocusReply},
                                    {"xcb_query_keymap", &x->queryKeymap},
                                    {"xcb_query_keymap_reply", &x->queryKeymapReply},
                                    {"xcb_change_keyboard_mapping", &x->changeMapping},
                                    {"xcb_poll_for_reply", &x->pollReply},
                                    {"xcb_setup_roots_iterator", &x->roots},
                                    {"xcb_intern_atom", &x->internAtom},
                                    {"xcb_change_property", &x->changeProperty},
                                    {"xcb_delete_property", &x->deleteProperty},
                                    {"xcb_get_property", &x->getProperty},
                                    {"xcb_get_property_value", &x->propertyValue},
                                    {"xcb_get_property_value_length", &x->propertyLength},
                                    {"xcb_grab_server", &x->grab},
                                    {"xcb_ungrab_server", &x->ungrab}}))
    return err;
  if (auto err =
          base::loadLibrary("libxcb-xtest.so.0", "libxcb-xtest0",
                            {{"xcb_test_fake_input", &x->fakeInput}, {"xcb_test_id", &x->testId}}))
    return err;
  return base::loadLibrary("libxcb-xkb.so.1", "libxcb-xkb1",
                           {{"xcb_xkb_latch_lock_state", &x->latchLock},
                            {"xcb_xkb_select_events", &x->selectEvents},
                            {"xcb_xkb_id", &x->xkbId}});
}

std::chrono::milliseconds answerLimit() { return keyboardStopping() ? kAnswerStopping : kAnswer; }

// Connects and sets up: XCB's set-up (and what a set-up runs, libxkbcommon's reads) waits
// without a limit, so this runs on a thread of its own, waited for no longer than the
// server may take to answer.
struct Opening {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false, abandoned = false;
  xcb_connection_t* c = nullptr;
  base::Error err;
};

base::Error setUpNew(const Xcb& x, xcb_connection_t* c, const XcbSetUp& setUp) {
  if (x.hasError(c)) return base::Error("can't open the X display " + base::getEnv("DISPLAY"));
  bool timedOut = false;
  base::Error err = setUp(c, &timedOut);
  if (timedOut) return base::Error("the X server does not answer");
  if (!err && x.hasError(c)) return base::Error("the X server went away");
  return err;
}

void connectTo(const Xcb& x, const XcbSetUp& setUp, Opening* o) {
  xcb_connection_t* c = x.connect(nullptr, nullptr);
  base::Error err = setUpNew(x, c, setUp);
  std::lock_guard<std::mutex> l(o->mu);
  if (err || o->abandoned) {
    x.disconnect(c);
    c = nullptr;
  }
  o->c = c;
  o->err = std::move(err);
  o->finished = true;
  o->done.notify_all();
}

}  // namespace

base::Error loadXcb(Xcb* x) {
  static const base::LibraryTable<Xcb> table(fillXcb);
  const Xcb* loaded;
  if (auto err = table.get(&loaded)) return err;
  *x = *loaded;
  return {};
}

void* waitReply(const Xcb& x, xcb_connection_t* c, unsigned int sequence, bool* timedOut) {
  x.flush(c);
  auto start = Clock::now();
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* err = nullptr;
    if (x.pollReply(c, sequence, &reply, &err)) {
      std::free(err);
      return reply;
    }
    if (x.hasError(c)) return nullptr;
    auto left = start + answerLimit() - Clock::now();
    if (left <= Clock::duration::zero()) {
      *timedOut = true;
      return nullptr;
    }
    pollfd p{x.fd(c), POLLIN, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 1, 50)));
  }
}

std::vector<uint8_t> keysDown(const Xcb& x, xcb_connection_t* c, bool* timedOut) {
  std::vector<uint8_t> down;
  auto cookie = x.queryKeymap(c);
  auto reply = static_cast<xcb_query_keymap_reply_t*>(waitReply(x, c, cookie.sequence, timedOut));
  if (!reply) return down;
  for (uint32_t code = kMinXKeycode; code <= kMaxXKeycode; code++)
    if ((reply->keys[code / 8] >> (code % 8)) & 1) down.push_back(static_cast<uint8_t>(code));
  std::free(reply);
  return down;
}

xcb_window_t rootOf(const Xcb& x, xcb_connection_t* c) { return x.roots(x.setup(c)).data->root; }

base::Error openXcb(const Xcb& x, XcbSetUp setUp, xcb_connection_t** out) {
  // One at a time: while a server keeps an opening waiting, the next is not started.
  static std::mutex pendingMu;
  static std::shared_ptr<Opening> pending;
  std::shared_ptr<Opening> o;
  {
    std::lock_guard<std::mutex> l(pendingMu);
    if (pending) {
      std::lock_guard<std::mutex> ol(pending->mu);
      if (!pending->finished) return base::Error("the X server does not answer");
    }
    pending = o = std::make_shared<Opening>();
  }
  std::thread([x, setUp = std::move(setUp), o] { connectTo(x, setUp, o.get()); }).detach();
  std::unique_lock<std::mutex> l(o->mu);
  auto start = Clock::now();
  while (!o->finished) {
    if (Clock::now() >= start + answerLimit()) {
      o->abandoned = true;
      return base::Error("the X server does not answer");
    }
    o->done.wait_for(l, std::chrono::milliseconds(50));
  }
  if (o->err) return o->err;
  *out = o->c;
  return {};
}

}  // namespace agent
