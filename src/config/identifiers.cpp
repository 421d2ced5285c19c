/*
 * Holds two process-wide identifiers, each with its own form of thread safety. The session ID is
 * made once and never changes, so it needs no lock after call_once; the user ID can be replaced at
 * any time, so a mutex covers each access and readers get a copy.
 */
#include "config/identifiers.h"

#include <QUuid>
#include <mutex>

#include "logging/log.h"

namespace velmora::config {
namespace {

std::once_flag session_once;
std::string session_id;  // written once under session_once, read-only afterwards

std::mutex user_mutex;
std::optional<std::string> user_id_value;

}  // namespace

std::string get_global_session_id() {
    std::call_once(session_once, [] {
        session_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    });
    VLOG_INFO(logging::get_logger("Diagnostics"), "Global session ID set to: {}", session_id);
    return session_id;
}

void set_global_user_id(const std::optional<std::string>& user_id) {
    {
        // The inner scope releases the mutex before logging, so other threads do not wait on the
        // log.
        std::lock_guard lock(user_mutex);
        user_id_value = user_id;
    }
    VLOG_INFO(logging::get_logger("Diagnostics"), "Global user ID set to: {}",
              user_id.value_or("None"));
}

std::optional<std::string> get_global_user_id() {
    std::lock_guard lock(user_mutex);
    return user_id_value;
}

}  // namespace velmora::config
