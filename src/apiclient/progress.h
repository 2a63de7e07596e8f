// The connection-progress reporter: a request context may carry one, and the request
// machinery tells it how far a route request got. Without a reporter every note does
// nothing.
//
//   auto r = std::make_shared<Reporter>();
//   r->Account = [] { ... };  r->Answer = [] { ... };  r->Door = [](int n, int of) { ... };
//   Context ctx = WithReporter(parent, r);
//   NoteDoor(ctx, "a.example", 3);   // first door: no call
//   NoteDoor(ctx, "b.example", 3);   // Door(2, 3)
//   NoteAnswer(ctx); NoteAnswer(ctx); // Answer once
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/context.h"

namespace ruvo::apiclient {

class Reporter {
 public:
  std::function<void()> Account;            // the account was reached
  std::function<void()> Answer;             // the server answered (once)
  std::function<void(int, int)> Door;       // trying entry point n of m

 private:
  friend void NoteAnswer(const Context& ctx);
  friend void NoteDoor(const Context& ctx, std::string_view door, int total);
  std::mutex mu_;
  bool answered_ = false;
  std::set<std::string> seen_;
};

// A context that carries the reporter.
Context WithReporter(const Context& parent, std::shared_ptr<Reporter> r);
// The reporter the context carries, or nullptr.
std::shared_ptr<Reporter> ReporterFrom(const Context& ctx);
// Copies the reporter of `from` (if any) into `to`.
Context Carry(const Context& from, const Context& to);

void NoteAccount(const Context& ctx);
// Calls Answer on the first note only.
void NoteAnswer(const Context& ctx);
// Adds the door to the seen set; when it was new and at least two doors were seen,
// calls Door with the set's size and the larger of total and that size.
void NoteDoor(const Context& ctx, std::string_view door, int total);

}  // namespace ruvo::apiclient
