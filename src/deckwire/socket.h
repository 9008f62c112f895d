#pragma once
// The socket calls under TcpStream, TcpListener and dialTcp, one file a platform
// (socket_linux.cc, socket_win.cc). Sockets are intptr_t handles; a call that fails
// returns -1 (kNoSocket for a handle) and leaves its code for lastSocketError().
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "deckwire/protocol.h"
#include "deckwire/stream.h"
#include "deckwire/tcp.h"

namespace deckwire {

constexpr intptr_t kNoSocket = -1;

/// The code of the last failed socket call on this thread.
int lastSocketError();
/// "deckwire: <what>: <the system's text>"; Kind::kClosed when the peer broke the connection,
/// kInUse for an address in use, kDenied for one the rights don't reach.
base::Error socketError(const char* what, int code);
/// Whether a call that failed with code should simply be made again.
bool socketInterrupted(int code);
/// Whether a non-blocking call failed only because it would have had to wait.
bool socketWouldBlock(int code);
/// Whether a failed accept was a peer that gave up (or a signal), not a broken listener.
bool socketAcceptAgain(int code);
/// Whether a failed accept means the listener itself is gone (closed, or not one).
bool socketListenerGone(int code);
/// Whether a listener on every address that got this code for IPv6 should try IPv4 alone.
bool socketNoIpv6(int code);

/// A new TCP socket, never inherited by the programs the agent starts.
intptr_t socketOpen(bool ipv6);
void socketClose(intptr_t s);
/// Closes a listener, waking a thread blocked in accept on it.
void socketCloseListener(intptr_t s);
/// The address the socket is bound to (an empty Address on failure).
Address socketLocal(intptr_t s);

/// Address reuse for a listener, and IPv4 mapped into an IPv6 one.
void socketListenOptions(intptr_t s, bool ipv6);
int socketBind(intptr_t s, const Address& a);
int socketListen(intptr_t s);
/// The next connection, ready to be a TcpStream; peer gets its address.
intptr_t socketAccept(intptr_t listener, Address* peer);
/// Connects within the deadline and leaves the socket ready to be a TcpStream.
base::Error socketConnect(intptr_t s, const Address& a, Deadline d);

/// One send or receive that never waits: the bytes moved, 0 at the end of the stream
/// (receive only), or -1.
ptrdiff_t socketRecv(intptr_t s, void* buf, size_t n);
ptrdiff_t socketSend(intptr_t s, const void* buf, size_t n);
/// Waits up to ms (-1: without limit) to read or write: >0 ready, 0 not yet, -1 failed.
int socketPoll(intptr_t s, bool write, int ms);
/// Waits until the socket is ready or the deadline passes (tcp.cc).
base::Error waitReady(intptr_t s, bool write, Deadline d, const char* timeoutText);

/// The addresses of a name or literal for TCP; returns the resolver's code (0: found).
int socketResolve(const std::string& name, uint16_t port, std::vector<Address>* out);
std::string socketResolveText(int code);

}  // namespace deckwire
