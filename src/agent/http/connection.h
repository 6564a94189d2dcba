// What the network loop (listeners.cpp) and the request reader (guard.cpp) share about a connection:
// the loop waits for a request's headers without a thread, a worker then has the library read the
// rest and make the answer, and the loop sends it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "agent/http/server.h"

namespace agent::http {

// A connection's request state between its requests (its deadlines, its share of the body budget).
struct Connection;
std::unique_ptr<Connection, void (*)(Connection*)> NewConnection();
// The first byte of a request has come: its deadlines start now.
void RequestBegun(Connection& c);
// When the headers of the request begun must be in; the connection is closed unanswered after it.
std::chrono::steady_clock::time_point HeadersDue(const Connection& c);
// Whether `in`, the bytes of a request so far, is ready for the library: its headers are whole, or
// it is beyond what the library takes (which it answers or the stream cuts off).
bool HeadersRead(const std::string& in);

// How a served request leaves its connection.
enum class Served {
  KeepOpen,         // for the next request
  Close,            // closed now
  CloseAfterDrain,  // the answer left a body unread: half-close, read and drop what still comes
};
// Serves one request on the calling thread (a worker): `in` holds what was read of it, and keeps
// what was read beyond it; `out` gets the answer, for the loop to send. `last` ends the connection
// after the answer.
Served ServeRequest(httplib::Server& srv, int sock, Connection& c, std::string& in, std::string& out, bool last);
// How long sending an answer may wait for the client to take more of it.
std::chrono::milliseconds WriteTimeout(httplib::Server& srv);
// The idle time-out and the requests served per connection of a server.
int KeepAliveSeconds(httplib::Server& srv);
size_t KeepAliveMax(httplib::Server& srv);

// Whether an accepted connection may be served: refused (over its user's or address's share;
// close it), or admitted, and then privileged when its socket belongs to root or the agent's user
// on loopback. Asked on the loop's thread.
struct Admission {
  bool admitted = false;
  bool privileged = false;
  std::string key;  // whose share it counts in
};
Admission Admit(httplib::Server& srv, int sock);
// Gives back the share of an admitted connection that has closed.
void Release(httplib::Server& srv, const Admission& a);
// Closes a bound server's listening socket; reads of requests being served end.
void CloseListener(httplib::Server& srv);

}  // namespace agent::http
