// Waiting in GUI and web-engine tests: the thread's main loop runs until a
// condition holds. The engine and the toolkit answer through that loop, so
// the wait sleeps in the loop itself until the next event comes, and looks
// at the condition again after each one; nothing waits a fixed time.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

#include "tests/support/Deadline.h"

namespace testsupport {

// Runs the events of the default main context (the toolkit's and the web
// engine's) until condition holds or the scaled limit passed; the
// condition's value. An alarm in the loop wakes it at the deadline.
inline bool RunEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const Deadline deadline(limit);
    bool rang = false;
    const guint alarm = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(deadline.Left().count()) + 1,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &rang, nullptr);
    bool held = condition();
    while (!held && !deadline.Passed()) {
        g_main_context_iteration(nullptr, TRUE);
        held = condition();
    }
    if (!rang)
        g_source_remove(alarm);
    return held;
}

}  // namespace testsupport
