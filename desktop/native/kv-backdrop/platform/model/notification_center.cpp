/*
 * Keeps observers in one list and calls those that match a posted name and sender. Each
 * registration gets a rising id, held by both the list entry and the token handed back, and
 * removal and posting find entries by it. Handlers run inside Post itself, in the order they were
 * added.
 */
#include "platform/model/notification_center.h"

#include <algorithm>

namespace kv::model {

struct ObserverRegistration {
    uint64_t id;
};

ObserverToken NotificationCenter::AddObserver(std::string_view name, const void* object,
                                              Handler handler) {
    auto token = std::make_shared<ObserverRegistration>(ObserverRegistration{nextId_++});
    entries_.push_back(
        Entry{token->id, std::string(name), object, std::make_shared<Handler>(std::move(handler))});
    return token;
}

// A token whose entry has already gone matches nothing, so removing twice does no harm.
void NotificationCenter::RemoveObserver(const ObserverToken& token) {
    if (!token) return;
    std::erase_if(entries_, [&](const Entry& e) { return e.id == token->id; });
}

void NotificationCenter::Post(std::string_view name, const void* object) {
    // Handlers may change the list: walk a snapshot of ids and re-check each before calling.
    std::vector<uint64_t> ids;
    for (const Entry& e : entries_) {
        if (e.name == name && (e.object == nullptr || e.object == object)) ids.push_back(e.id);
    }
    const Notification note{name, object};
    // An observer added by a handler is not in the snapshot and first hears a later post.
    for (uint64_t id : ids) {
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.id == id; });
        if (it == entries_.end()) continue;
        std::shared_ptr<Handler> handler = it->handler;  // survives its own removal
        (*handler)(note);
    }
}

std::size_t NotificationCenter::ObserverCount(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                  [&](const Entry& e) { return e.name == name; }));
}

}  // namespace kv::model
