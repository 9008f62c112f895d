#include "agent/keys/x_connection_linux.h"

#include <cstdlib>
#include <utility>

#include "agent/keys/key_backend_linux.h"
#include "agent/keys/keycodes_linux.h"
#include "agent/keys/xkbcommon_linux.h"

namespace agent {

XConnection::XConnection(const Xcb& x, xcb_connection_t* c, uint8_t xkbEvent,
                         std::function<bool(uint32_t code)> ours)
    : x_(x), c_(c), xkbEvent_(xkbEvent), ours_(std::move(ours)) {}

XConnection::~XConnection() {
  x_.disconnect(c_);  // frees it, whether the server is there or not
}

base::Error XConnection::whyGone() const {
  return base::Error(stalled_ ? "the X server stopped answering" : "the X server went away");
}

bool XConnection::alive() { return !lost() && !connectionClosed(x_.fd(c_)) && roundTrip(); }

bool XConnection::roundTrip() {
  if (lost()) return false;
  auto cookie = x_.getFocus(c_);
  void* reply = waitReply(cookie.sequence);
  std::free(reply);
  return reply != nullptr && !lost();
}

void* XConnection::waitReply(unsigned int sequence) {
  return agent::waitReply(x_, c_, sequence, &stalled_);
}

base::Error XConnection::readKeymap(std::unique_ptr<LiveKeymap>* out) {
  // libxkbcommon waits for its replies without a limit: the server is asked first.
  if (!roundTrip()) return whyGone();
  if (auto err = LiveKeymap::fromX11(c_, out)) return lost() ? whyGone() : err;
  return {};
}

std::vector<uint8_t> XConnection::keysDown() { return agent::keysDown(x_, c_, &stalled_); }

void XConnection::grab() {
  if (grabbed_) return;
  x_.grab(c_);
  grabbed_ = true;
  roundTrip();  // the notifications of what came before are in
  drain();
}

void XConnection::ungrab() {
  if (!grabbed_) return;
  x_.ungrab(c_);
  x_.flush(c_);
  grabbed_ = false;
}

void XConnection::readXkbEvent(const uint8_t* b) {
  if (b[1] == 0) {  // NewKeyboardNotify
    changed_ = true;
  } else if (b[1] == 1) {  // MapNotify: what changed, the keysyms' first key and count
    uint16_t parts = static_cast<uint16_t>(b[10] | b[11] << 8);
    if (parts & 4) changed_ = true;  // the modifier map
    if (parts & 2)
      for (uint32_t k = b[16]; k < uint32_t{b[16]} + b[17]; k++)
        if (!ours_(k)) changed_ = true;
  }
}

void XConnection::drain() {
  while (xcb_generic_event_t* ev = x_.pollEvent(c_)) {
    if (ev->response_type == 0) {
      refused_ = reinterpret_cast<xcb_generic_error_t*>(ev)->error_code;
    } else if (xkbEvent_ && (ev->response_type & 0x7f) == xkbEvent_) {
      readXkbEvent(reinterpret_cast<const uint8_t*>(ev));
    }
    std::free(ev);
  }
}

bool XConnection::synced(std::string* why) {
  bool ok = roundTrip();
  drain();
  int refused = refused_;
  refused_ = 0;
  if (!ok) {
    *why = whyGone().text();
    return false;
  }
  if (refused) {
    *why = "the X server refused a key event (error " + std::to_string(refused) + ")";
    return false;
  }
  return true;
}

void XConnection::fake(uint8_t code, bool down) {
  x_.fakeInput(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
               0);
}

}  // namespace agent
