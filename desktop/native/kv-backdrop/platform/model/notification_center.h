#pragma once
// The model's notification centre: block observers keyed by name and, optionally, object.
// Main thread only. Observers may add or remove observers, or post, from inside a handler; a
// removed observer is never called again, not even by a post already under way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv::model {

struct Notification {
    std::string_view name;
    const void* object = nullptr;
};

// Opaque; keeps nothing alive but identifies one registration.
struct ObserverRegistration;
using ObserverToken = std::shared_ptr<ObserverRegistration>;

class NotificationCenter {
  public:
    using Handler = std::function<void(const Notification&)>;

    // `object` null observes every sender of the name.
    ObserverToken AddObserver(std::string_view name, const void* object, Handler handler);
    void RemoveObserver(const ObserverToken& token);
    void Post(std::string_view name, const void* object);

    std::size_t ObserverCount() const { return entries_.size(); }
    std::size_t ObserverCount(std::string_view name) const;
    void Clear() { entries_.clear(); }

  private:
    struct Entry {
        uint64_t id;
        std::string name;
        const void* object;
        std::shared_ptr<Handler> handler;
    };
    std::vector<Entry> entries_;
    uint64_t nextId_ = 1;
};

}  // namespace kv::model
