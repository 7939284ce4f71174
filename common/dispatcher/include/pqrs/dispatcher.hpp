#pragma once

// The helper's dispatcher: time source, object ids, the serial dispatcher, dispatcher clients,
// timers and the process-wide shared dispatcher.

#include <pqrs/dispatcher/dispatcher.hpp>
#include <pqrs/dispatcher/extra/dispatcher_client.hpp>
#include <pqrs/dispatcher/extra/shared_dispatcher.hpp>
#include <pqrs/dispatcher/extra/timer.hpp>
#include <pqrs/dispatcher/object_id.hpp>
#include <pqrs/dispatcher/time_source.hpp>
#include <pqrs/thread_wait.hpp>
