// Subscription service set: Create/Modify/DeleteSubscriptions, SetPublishingMode, Publish,
// Republish, and the publishing cycle that answers queued Publish requests.
#include <cmath>

#include "server.h"

namespace ua {

using Clock = std::chrono::steady_clock;

// Revises the client's request into the values the subscription will actually use. Example: a NaN
// interval becomes the configured minimum, and a keep-alive of 0 becomes 10. A lifetime of 5 with
// keep-alive 10 is raised to 30. If max_lifetime_count is 20, the cap first lowers it to 20 and
// then the check below puts it back to 30, so the three-period minimum wins over the configured
// cap.
void ServerCore::revise_subscription(Subscription& sub, double interval, uint32_t lifetime,
                                     uint32_t keep_alive, uint32_t max_notifications) {
    // The NaN and infinity check must come first, since a NaN would pass the comparison unchanged.
    if (!std::isfinite(interval) || interval < config_.min_publishing_interval_ms)
        interval = config_.min_publishing_interval_ms;
    sub.publishing_interval = std::min(interval, config_.max_publishing_interval_ms);
    // std::clamp needs max_keep_alive_count to be at least 1.
    sub.max_keep_alive =
        std::clamp<uint32_t>(keep_alive ? keep_alive : 10, 1, config_.max_keep_alive_count);
    // The lifetime must cover at least three keep-alive periods.
    uint64_t min_lifetime = uint64_t{sub.max_keep_alive} * 3;
    uint64_t life = std::max<uint64_t>(lifetime, min_lifetime);
    sub.lifetime_count =
        static_cast<uint32_t>(std::min<uint64_t>(life, config_.max_lifetime_count));
    // The three-period minimum overrides the configured cap when the two conflict.
    if (sub.lifetime_count < min_lifetime) sub.lifetime_count = static_cast<uint32_t>(min_lifetime);
    sub.max_notifications = max_notifications;
}

CreateSubscriptionResponse ServerCore::service_create_subscription(
    RequestContext& ctx, const CreateSubscriptionRequest& req) {
    Session& s = *ctx.session;
    // The limit is checked before anything is allocated or an id is consumed.
    if (s.subscriptions.size() >= config_.max_subscriptions_per_session)
        throw ServiceFault{status::BadTooManySubscriptions};
    auto sub = std::make_unique<Subscription>();
    sub->id = next_subscription_id_++;
    sub->session = &s;
    revise_subscription(*sub, req.requested_publishing_interval, req.requested_lifetime_count,
                        req.requested_max_keep_alive_count, req.max_notifications_per_publish);
    sub->enabled = req.publishing_enabled;
    sub->priority = req.priority;
    // Starting the counter at the maximum makes the first cycle that finds a queued Publish send a
    // keep-alive at once, because incrementing it reaches max_keep_alive.
    sub->keep_alive_counter = sub->max_keep_alive;  // the first cycle tells the client we are alive
    sub->next_cycle = first_cycle(Clock::now(), sub->publishing_interval);
    // The reference stays valid after the move below, because moving the unique_ptr moves only the
    // pointer, not the Subscription.
    Subscription& ref = *sub;
    CreateSubscriptionResponse response;
    response.subscription_id = sub->id;
    response.revised_publishing_interval = sub->publishing_interval;
    response.revised_lifetime_count = sub->lifetime_count;
    response.revised_max_keep_alive_count = sub->max_keep_alive;
    // The subscription is registered in the server-wide index as well as in its session's map, and
    // delete_subscription removes it from both.
    subscriptions_by_id_[sub->id] = sub.get();
    schedule_cycle(ref);
    s.subscriptions.emplace(sub->id, std::move(sub));
    return response;
}

ModifySubscriptionResponse ServerCore::service_modify_subscription(
    RequestContext& ctx, const ModifySubscriptionRequest& req) {
    auto it = ctx.session->subscriptions.find(req.subscription_id);
    if (it == ctx.session->subscriptions.end())
        throw ServiceFault{status::BadSubscriptionIdInvalid};
    Subscription& sub = *it->second;
    revise_subscription(sub, req.requested_publishing_interval, req.requested_lifetime_count,
                        req.requested_max_keep_alive_count, req.max_notifications_per_publish);
    sub.priority = req.priority;
    // A Modify counts as client activity, so the lifetime countdown starts over.
    sub.lifetime_counter = 0;
    // A shorter interval takes effect now, not after the cycle the old one planned.
    auto sooner = first_cycle(Clock::now(), sub.publishing_interval);
    // A longer interval is not rescheduled, so the cycle already planned still runs at its old
    // time.
    if (sooner < sub.next_cycle) {
        sub.next_cycle = sooner;
        schedule_cycle(sub);
    }
    ModifySubscriptionResponse response;
    response.revised_publishing_interval = sub.publishing_interval;
    response.revised_lifetime_count = sub.lifetime_count;
    response.revised_max_keep_alive_count = sub.max_keep_alive;
    return response;
}

SetPublishingModeResponse ServerCore::service_set_publishing_mode(
    RequestContext& ctx, const SetPublishingModeRequest& req) {
    // Results line up with the request's ids by position. An unknown id gets its own status
    // without failing the rest.
    if (req.subscription_ids.empty()) throw ServiceFault{status::BadNothingToDo};
    SetPublishingModeResponse response;
    response.results.reserve(req.subscription_ids.size());
    for (uint32_t sid : req.subscription_ids) {
        auto it = ctx.session->subscriptions.find(sid);
        if (it == ctx.session->subscriptions.end()) {
            response.results.push_back(status::BadSubscriptionIdInvalid);
            continue;
        }
        it->second->enabled = req.publishing_enabled;
        response.results.push_back(status::Good);
    }
    return response;
}

void ServerCore::delete_subscription(Subscription& sub) {
    // Ready items are unmarked first, so none is left flagged as queued once the list is emptied.
    for (MonitoredItem* item : sub.ready) item->in_ready = false;
    sub.ready.clear();
    while (!sub.items.empty()) remove_item(*sub.items.begin()->second);
    subscriptions_by_id_.erase(sub.id);
    // The session and id are copied out because the erase below destroys sub, and nothing of it
    // may be read afterwards.
    Session* s = sub.session;
    uint32_t sid = sub.id;
    s->subscriptions.erase(sid);  // destroys sub
    // With no subscription left, queued Publish requests can never be answered with data.
    if (s->subscriptions.empty()) answer_publish_error(*s, status::BadNoSubscription);
}

DeleteSubscriptionsResponse ServerCore::service_delete_subscriptions(
    RequestContext& ctx, const DeleteSubscriptionsRequest& req) {
    if (req.subscription_ids.empty()) throw ServiceFault{status::BadNothingToDo};
    DeleteSubscriptionsResponse response;
    response.results.reserve(req.subscription_ids.size());
    for (uint32_t sid : req.subscription_ids) {
        // A duplicated id is deleted the first time, and its second lookup then yields
        // BadSubscriptionIdInvalid.
        auto it = ctx.session->subscriptions.find(sid);
        if (it == ctx.session->subscriptions.end()) {
            response.results.push_back(status::BadSubscriptionIdInvalid);
            continue;
        }
        delete_subscription(*it->second);
        response.results.push_back(status::Good);
    }
    return response;
}

// Drains the whole queue. Requests whose connection is gone are dropped without any answer.
void ServerCore::answer_publish_error(Session& s, StatusCode code) {
    while (!s.publish_queue.empty()) {
        PendingPublish p = std::move(s.publish_queue.front());
        s.publish_queue.pop_front();
        if (Connection* c = connection(p.connection))
            c->send_response(p.request_id, p.request_handle,
                             encode_service_fault(p.request_handle, code));
    }
}

void ServerCore::service_publish(RequestContext& ctx, const PublishRequest& req) {
    Session& s = *ctx.session;
    PendingPublish p;
    p.connection = ctx.connection.id();
    p.request_id = ctx.request_id;
    p.request_handle = ctx.header.request_handle;
    p.ack_results.reserve(req.subscription_acknowledgements.size());
    // Acknowledgements are settled before the request is queued, and their results are sent back
    // in request order with whichever response eventually answers it. Acknowledging the same
    // sequence number twice gives Good and then BadSequenceNumberUnknown.
    for (const SubscriptionAcknowledgement& ack : req.subscription_acknowledgements) {
        const uint32_t seq = ack.sequence_number;
        auto it = s.subscriptions.find(ack.subscription_id);
        if (it == s.subscriptions.end()) {
            p.ack_results.push_back(status::BadSubscriptionIdInvalid);
            continue;
        }
        auto& rq = it->second->retransmit;
        auto found =
            std::find_if(rq.begin(), rq.end(), [&](const auto& m) { return m.first == seq; });
        if (found == rq.end()) {
            p.ack_results.push_back(status::BadSequenceNumberUnknown);
        } else {
            rq.erase(found);
            p.ack_results.push_back(status::Good);
        }
    }
    if (s.subscriptions.empty()) throw ServiceFault{status::BadNoSubscription};
    s.publish_queue.push_back(std::move(p));
    // Any Publish counts as activity for every subscription of the session.
    for (auto& [sid, sub] : s.subscriptions) sub->lifetime_counter = 0;
    // Only one request was added, so at most the single oldest request is answered with the fault.
    if (s.publish_queue.size() > config_.max_publish_requests) {
        PendingPublish old = std::move(s.publish_queue.front());
        s.publish_queue.pop_front();
        if (Connection* c = connection(old.connection))
            c->send_response(
                old.request_id, old.request_handle,
                encode_service_fault(old.request_handle, status::BadTooManyPublishRequests));
    }
    // A late subscription answers at once; the highest priority goes first.
    Subscription* late = nullptr;
    // Because the priority comparison is strict, ties go to the first subscription met in map
    // order.
    for (auto& [sid, sub] : s.subscriptions)
        if (sub->late && (!late || sub->priority > late->priority)) late = sub.get();
    if (late) {
        take_pushed_changes();  // the answer carries every change pushed until now
        // A subscription that became late only because a keep-alive fell due has no data, so it is
        // answered with a keep-alive.
        if (answer_publish(*late, !late->has_notifications())) continue_later(*late);
    }
}

// The continuing flag keeps a subscription in continuing_ at most once. It is added only when more
// data remains and another Publish is queued to carry it.
void ServerCore::continue_later(Subscription& sub) {
    if (!sub.late || sub.continuing || sub.session->publish_queue.empty()) return;
    sub.continuing = true;
    continuing_.push_back(sub.id);
}

// The lifetime counter advances only in cycles that find no Publish to answer. When it reaches
// lifetime_count the subscription is deleted, so nothing may touch sub after that.
void ServerCore::publish_cycle(Subscription& sub, Clock::time_point) {
    Session& s = *sub.session;
    // A queued request counts only while the session's connection still exists.
    bool has_request = !s.publish_queue.empty() && connection(s.connection);
    if (has_request) {
        if (sub.has_notifications()) {
            if (answer_publish(sub, false)) continue_later(sub);
        } else if (++sub.keep_alive_counter >= sub.max_keep_alive) {
            answer_publish(sub, true);
        }
        return;
    }
    // Without a request, data or a due keep-alive marks the subscription late, so the next Publish
    // answers at once instead of waiting for a cycle.
    if (sub.has_notifications() || sub.keep_alive_counter + 1 >= sub.max_keep_alive)
        sub.late = true;
    else
        sub.keep_alive_counter++;
    if (++sub.lifetime_counter >= sub.lifetime_count) {
        log("subscription " + std::to_string(sub.id) + " expired");
        delete_subscription(sub);
    }
}

// Returns false, leaving sub unchanged, when no queued request has a live connection. Otherwise it
// answers exactly one request, and true here does not mean data was sent.
bool ServerCore::answer_publish(Subscription& sub, bool keep_alive_only) {
    Session& s = *sub.session;
    Connection* c = nullptr;
    PendingPublish req;
    // Requests whose connection is gone or closing are discarded unanswered until a usable one is
    // found.
    while (!s.publish_queue.empty()) {
        req = std::move(s.publish_queue.front());
        s.publish_queue.pop_front();
        c = connection(req.connection);
        if (c && !c->closing()) break;
        c = nullptr;
    }
    if (!c) return false;

    // Example: a response limit of 65536 and a configured maximum of 1 MiB give 65536. After 512
    // bytes of headroom that leaves 65024, and with notification_message_size 16384 the budget is
    // 16384. The budget counts only the bytes written from count_at on.
    size_t budget = std::min<size_t>(c->max_response_size(), config_.max_message_size);
    budget = budget > 1024 ? budget - 512 : 512;
    budget = std::min(budget, std::max<size_t>(config_.notification_message_size, 1024));
    bool data = !keep_alive_only && sub.has_notifications();
    bool more = false;
    const uint32_t seq = sub.next_sequence;

    // The whole response is written in one pass into a buffer reused from round to round;
    // counts and lengths known only at the end are patched in.
    Encoder& e = publish_encoder_;
    e.buffer().clear();
    e.node_id(NodeId(0, id::PublishResponse));
    ResponseHeader header;
    header.timestamp = now_datetime();
    header.request_handle = req.request_handle;
    header.encode(e);
    e.u32(sub.id);
    // Available sequence numbers: the retransmission queue as it is after this message.
    const size_t keep = config_.retransmission_queue;
    const size_t held = sub.retransmit.size();
    const size_t total = held + (data ? 1 : 0);
    const size_t skip = total > keep ? total - keep : 0;
    e.array_length(total - skip);
    for (size_t i = skip; i < held; ++i) e.u32(sub.retransmit[i].first);
    if (data && skip <= held) e.u32(seq);
    // The MoreNotifications byte is written as false here and patched once the loop knows whether
    // items were left behind.
    const size_t more_at = e.size();
    e.boolean(false);
    const size_t message_at = e.size();
    e.u32(seq);
    e.datetime(now_datetime());
    if (!data) {
        e.array_length(0);
    } else {
        e.array_length(1);
        e.node_id(NodeId(0, id::DataChangeNotification));
        e.byte(static_cast<uint8_t>(ExtensionObject::Encoding::Binary));
        // Placeholders for the extension object body length and the notification count, patched
        // after the loop.
        const size_t body_at = e.size();
        e.i32(0);
        const size_t count_at = e.size();
        e.i32(0);
        size_t count = 0;
        size_t limit = sub.max_notifications ? sub.max_notifications : SIZE_MAX;
        while (!sub.ready.empty() && count < limit) {
            MonitoredItem* item = sub.ready.front();
            // Items whose queue is already empty leave the ready list without producing anything.
            if (item->queue.empty()) {
                item->in_ready = false;
                sub.ready.pop_front();
                continue;
            }
            size_t before = e.size();
            for (const QueuedValue& q : item->queue) {
                e.u32(item->client_handle);
                encode_queued(e, q, item->timestamps);
            }
            // Each item's whole queue is written before the size check. The first item always goes
            // in even if it alone exceeds the budget; later ones are rolled back to before and
            // left for the next message.
            if (e.size() - count_at > budget && count > 0) {
                e.buffer().resize(before);
                more = true;
                break;
            }
            count += item->queue.size();
            sub.queued_notifications -= item->queue.size();
            item->queue.clear();
            item->in_ready = false;
            sub.ready.pop_front();
        }
        // If the loop stopped because it reached the limit and items remain, more is set too.
        if (!sub.ready.empty() && !more) more = count >= limit;
        stats_->notifications_sent.fetch_add(count, std::memory_order_relaxed);
        e.array_length(0);  // diagnostic infos
        e.patch_u32(count_at, static_cast<uint32_t>(count));
        // The body length excludes its own four bytes.
        e.patch_u32(body_at, static_cast<uint32_t>(e.size() - body_at - 4));
        // Sequence numbers wrap from 0xFFFFFFFF to 1, skipping 0. Keep-alives carry the next
        // number without consuming it.
        sub.next_sequence = sub.next_sequence == 0xFFFFFFFFu ? 1 : sub.next_sequence + 1;
    }
    if (data) {
        // The stored slice starts at the sequence number and ends after the notification data, so
        // it is exactly the NotificationMessage that Republish decodes.
        sub.retransmit.emplace_back(seq, e.buffer().substr(message_at));
        while (sub.retransmit.size() > keep) sub.retransmit.pop_front();
    }
    e.buffer()[more_at] = more ? 1 : 0;
    // The acknowledgement results belong to the request being answered, whichever subscriptions
    // they named.
    e.array_length(req.ack_results.size());
    for (StatusCode rc : req.ack_results) e.status(rc);
    e.array_length(0);
    c->send_response(req.request_id, req.request_handle, e.buffer());
    // One large round must not keep its buffer for good.
    if (e.buffer().capacity() > 4 * 1024 * 1024) std::string().swap(e.buffer());

    sub.keep_alive_counter = 0;
    sub.lifetime_counter = 0;
    // A message cut short leaves the subscription late, so the next Publish is answered
    // immediately.
    sub.late = more;
    return true;
}

RepublishResponse ServerCore::service_republish(RequestContext& ctx, const RepublishRequest& req) {
    auto it = ctx.session->subscriptions.find(req.subscription_id);
    if (it == ctx.session->subscriptions.end())
        throw ServiceFault{status::BadSubscriptionIdInvalid};
    auto& rq = it->second->retransmit;
    const uint32_t seq = req.retransmit_sequence_number;
    auto found = std::find_if(rq.begin(), rq.end(), [&](const auto& m) { return m.first == seq; });
    // Messages that were acknowledged or pushed out of the retransmission queue are no longer
    // available.
    if (found == rq.end()) throw ServiceFault{status::BadMessageNotAvailable};
    // Kept as sent; read back into its typed form (Republish is rare).
    RepublishResponse response;
    Decoder d(found->second);
    response.notification_message.decode(d);
    return response;
}

}  // namespace ua
