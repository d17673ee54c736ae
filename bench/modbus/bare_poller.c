/* The reference for bench/modbus/poll_footprint.sh: the least a program can be that polls
 * a Modbus TCP device, with libmodbus. Reads one holding register every 100 ms, forever;
 * on a failed read it reconnects after a pause.
 *
 * usage: bare_poller HOST PORT */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void pause_millis(long millis) {
  struct timespec t = {millis / 1000, (millis % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  modbus_t* ctx = modbus_new_tcp(argv[1], atoi(argv[2]));
  if (ctx == NULL) {
    fprintf(stderr, "modbus_new_tcp: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_slave(ctx, 1);
  for (;;) {
    if (modbus_connect(ctx) != 0) {
      pause_millis(3000);
      continue;
    }
    uint16_t trigger = 0;
    while (modbus_read_registers(ctx, 0, 1, &trigger) == 1) pause_millis(100);
    modbus_close(ctx);
    pause_millis(3000);
  }
}
