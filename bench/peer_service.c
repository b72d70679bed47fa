// SPDX-License-Identifier: MIT
// The peer bus's test service, for the side-by-side figures: it connects to the bus at ADDRESS,
// owns N well-known names (zyvel.bench.n0 ... zyvel.bench.nN-1) and answers one method, Echo of
// interface zyvel.bench.Echo at /zyvel/bench, whose reply carries the int32 and the string it
// was given. Once every name is owned it writes a byte to descriptor FD and closes it; it serves
// until SIGTERM or SIGINT, or until the bus goes.
//
//   peer_service ADDRESS N --ready-fd FD
#include <dbus/dbus.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kPath[] = "/zyvel/bench";
static const char kInterface[] = "zyvel.bench.Echo";

static volatile sig_atomic_t gStop = 0;
static void onStop(int sig) {
  (void)sig;
  gStop = 1;
}

static DBusHandlerResult onMessage(DBusConnection* bus, DBusMessage* message, void* unused) {
  (void)unused;
  if (!dbus_message_is_method_call(message, kInterface, "Echo") ||
      strcmp(dbus_message_get_path(message) ? dbus_message_get_path(message) : "", kPath) != 0) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  dbus_int32_t value = 0;
  const char* text = NULL;
  DBusMessage* reply = NULL;
  DBusError error;
  dbus_error_init(&error);
  if (dbus_message_get_args(message, &error, DBUS_TYPE_INT32, &value, DBUS_TYPE_STRING, &text,
                            DBUS_TYPE_INVALID)) {
    reply = dbus_message_new_method_return(message);
    if (reply != NULL && !dbus_message_append_args(reply, DBUS_TYPE_INT32, &value, DBUS_TYPE_STRING,
                                                   &text, DBUS_TYPE_INVALID)) {
      dbus_message_unref(reply);
      reply = NULL;
    }
  } else {
    reply = dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS, error.message);
    dbus_error_free(&error);
  }
  if (reply != NULL) {
    dbus_connection_send(bus, reply, NULL);
    dbus_message_unref(reply);
  }
  return DBUS_HANDLER_RESULT_HANDLED;
}

int main(int argc, char** argv) {
  if (argc != 5 || strcmp(argv[3], "--ready-fd") != 0) {
    fprintf(stderr, "usage: peer_service ADDRESS N --ready-fd FD\n");
    return 2;
  }
  char* end = NULL;
  long names = strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || names < 0 || names > 1000000) return 2;
  long readyFd = strtol(argv[4], &end, 10);
  if (*argv[4] == '\0' || *end != '\0' || readyFd < 0 || readyFd > 1024) return 2;

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStop;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_connection_open_private(argv[1], &error);
  if (bus == NULL || !dbus_bus_register(bus, &error)) {
    fprintf(stderr, "peer_service: %s\n", error.message ? error.message : "no connection");
    return 1;
  }
  if (!dbus_connection_add_filter(bus, onMessage, NULL, NULL)) return 1;

  // The requests go out together and their replies are counted as they come, so that owning
  // many names does not take a round trip each.
  DBusPendingCall** pending = calloc((size_t)names + 1, sizeof *pending);
  if (pending == NULL) return 1;
  for (long i = 0; i < names; ++i) {
    char name[64];
    snprintf(name, sizeof name, "zyvel.bench.n%ld", i);
    const char* p = name;
    dbus_uint32_t flags = DBUS_NAME_FLAG_DO_NOT_QUEUE;
    DBusMessage* request = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                        DBUS_INTERFACE_DBUS, "RequestName");
    if (request == NULL ||
        !dbus_message_append_args(request, DBUS_TYPE_STRING, &p, DBUS_TYPE_UINT32, &flags,
                                  DBUS_TYPE_INVALID) ||
        !dbus_connection_send_with_reply(bus, request, &pending[i], 30000) || !pending[i]) {
      fprintf(stderr, "peer_service: cannot ask for %s\n", name);
      return 1;
    }
    dbus_message_unref(request);
  }
  for (long i = 0; i < names; ++i) {
    dbus_pending_call_block(pending[i]);
    DBusMessage* reply = dbus_pending_call_steal_reply(pending[i]);
    dbus_uint32_t result = 0;
    if (reply == NULL ||
        !dbus_message_get_args(reply, &error, DBUS_TYPE_UINT32, &result, DBUS_TYPE_INVALID) ||
        result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      fprintf(stderr, "peer_service: name %ld not owned (%s)\n", i,
              error.message ? error.message : "taken");
      return 1;
    }
    dbus_message_unref(reply);
    dbus_pending_call_unref(pending[i]);
  }
  free(pending);

  char byte = 1;
  if (write((int)readyFd, &byte, 1) != 1) return 1;
  close((int)readyFd);
  // A bounded wait, so that a stop is seen within a second.
  while (!gStop && dbus_connection_read_write_dispatch(bus, 1000)) {
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return 0;
}
