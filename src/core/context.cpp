#include "core/context.h"

#include <mutex>
#include <vector>

namespace ruvo {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

Timer internalSystemTimer(Duration d, std::function<void()> fn);

struct Context::Impl {
  std::shared_ptr<Impl> parent;
  Signal done;
  bool cancellable = false;  // false for Background and pure value nodes
  std::optional<Time> deadline;
  const ContextKey* key = nullptr;
  std::any value;

  std::mutex mu;
  std::optional<Error> err;
  Signal parentDone;                         // the signal we subscribed to
  Signal::SubscriptionId parentSub = 0;
  Timer timer;

  ~Impl() {
    if (parentSub) parentDone.Unsubscribe(parentSub);
    timer.Stop();
  }

  void cancel(const Error& e) {
    Signal::SubscriptionId sub;
    Timer t;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      sub = parentSub;
      parentSub = 0;
      t = timer;
    }
    t.Stop();
    if (sub) parentDone.Unsubscribe(sub);
    done.Close();
  }
};

namespace {

// The nearest cancellable ancestor (or self) that determines Done/Err.
const std::shared_ptr<Context::Impl>& cancelNode(const std::shared_ptr<Context::Impl>& n) {
  const std::shared_ptr<Context::Impl>* cur = &n;
  while ((*cur)->parent && !(*cur)->cancellable) cur = &(*cur)->parent;
  return *cur;
}

std::shared_ptr<Context::Impl> newCancellable(const Context& parent) {
  auto impl = std::make_shared<Context::Impl>();
  impl->parent = parent.impl();
  impl->cancellable = true;
  impl->deadline = parent.Deadline();
  const auto& pn = cancelNode(parent.impl());
  if (pn->cancellable) {
    std::weak_ptr<Context::Impl> weak = impl;
    Signal pd = pn->done;
    impl->parentDone = pd;
    auto parentNode = pn;
    auto id = pd.Subscribe([weak, parentNode] {
      if (auto self = weak.lock()) {
        std::optional<Error> e;
        {
          std::lock_guard lk(parentNode->mu);
          e = parentNode->err;
        }
        self->cancel(e ? *e : ErrCanceled);
      }
    });
    std::lock_guard lk(impl->mu);
    if (!impl->err) impl->parentSub = id;
  }
  return impl;
}

}  // namespace

Signal Context::Done() const { return cancelNode(impl_)->done; }

std::optional<Error> Context::Err() const {
  const auto& n = cancelNode(impl_);
  std::lock_guard lk(n->mu);
  return n->err;
}

std::optional<Time> Context::Deadline() const { return cancelNode(impl_)->deadline; }

std::optional<Duration> Context::Remaining(Clock& clock) const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - clock.Now());
}

const std::any* Context::findValue(const ContextKey& key) const {
  for (const Impl* n = impl_.get(); n; n = n->parent.get())
    if (n->key == &key) return &n->value;
  return nullptr;
}

Context Background() {
  static const std::shared_ptr<Context::Impl> bg = std::make_shared<Context::Impl>();
  return Context(bg);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto impl = newCancellable(parent);
  std::weak_ptr<Context::Impl> weak = impl;
  return {Context(impl), [weak] {
            if (auto s = weak.lock()) s->cancel(ErrCanceled);
          }};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  auto impl = newCancellable(parent);
  std::weak_ptr<Context::Impl> weak = impl;
  return {Context(impl), [weak](Error cause) {
            if (auto s = weak.lock()) s->cancel(cause);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock& clock) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto impl = newCancellable(parent);
  impl->deadline = deadline;
  std::weak_ptr<Context::Impl> weak = impl;
  auto expire = [weak] {
    if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
  };
  Duration left = std::chrono::duration_cast<Duration>(deadline - clock.Now());
  if (left <= Duration::zero()) {
    impl->cancel(ErrDeadlineExceeded);
  } else {
    Timer t = (&clock == &SystemClockRef()) ? internalSystemTimer(left, expire)
                                            : clock.AfterFunc(left, expire);
    std::lock_guard lk(impl->mu);
    impl->timer = t;
  }
  return {Context(impl), [weak] {
            if (auto s = weak.lock()) s->cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

Context WithValue(const Context& parent, const ContextKey& key, std::any value) {
  auto impl = std::make_shared<Context::Impl>();
  impl->parent = parent.impl();
  impl->key = &key;
  impl->value = std::move(value);
  return Context(impl);
}

Context WithoutCancel(const Context& parent) {
  // A non-cancellable root whose value lookups still reach the parent's values.
  auto impl = std::make_shared<Context::Impl>();
  impl->cancellable = true;  // stops the Done/Err walk here: never cancelled
  impl->parent = parent.impl();
  return Context(impl);
}

}  // namespace ruvo

