/* Idle-connection client for bench/bench.py:
 *
 *   idle_client PORT COUNT READY_FILE
 *
 * Opens COUNT connections to 127.0.0.1:PORT, sends one keep-alive GET on each,
 * reads every reply (status must be 200), then writes "<count> <seconds>" to
 * READY_FILE and holds the connections idle until killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char kRequest[] =
    "GET /echo?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Reads one reply (Content-Length or chunked; small bodies only). */
static int read_reply(int fd) {
  char buf[16384];
  size_t len = 0;
  char* end = NULL;
  for (;;) {
    ssize_t n = recv(fd, buf + len, sizeof buf - 1 - len, 0);
    if (n <= 0) return -1;
    len += (size_t)n;
    buf[len] = 0;
    if (!end) end = strstr(buf, "\r\n\r\n");
    if (!end) {
      if (len >= sizeof buf - 1) return -1;
      continue;
    }
    size_t head = (size_t)(end - buf) + 4;
    int status = atoi(buf + 9);
    if (status != 200) return -1;
    const char* cl = strcasestr(buf, "\r\ncontent-length:");
    if (cl && cl < end) {
      if (len >= head + (size_t)atol(cl + 17)) return 0;
    } else if (len >= head + 5 && memcmp(buf + len - 5, "0\r\n\r\n", 5) == 0) {
      return 0;
    }
    if (len >= sizeof buf - 1) return -1;
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: idle_client PORT COUNT READY_FILE\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int count = atoi(argv[2]);
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  int* fds = calloc((size_t)count, sizeof *fds);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  double t0 = now();
  for (int i = 0; i < count; i++) {
    fds[i] = socket(AF_INET, SOCK_STREAM, 0);
    if (fds[i] < 0 || connect(fds[i], (struct sockaddr*)&addr, sizeof addr) != 0) {
      fprintf(stderr, "idle_client: connection %d: ", i);
      perror("");
      return 1;
    }
    if (send(fds[i], kRequest, sizeof kRequest - 1, 0) != (ssize_t)(sizeof kRequest - 1)) {
      fprintf(stderr, "idle_client: send failed on connection %d\n", i);
      return 1;
    }
  }
  for (int i = 0; i < count; i++) {
    if (read_reply(fds[i]) != 0) {
      fprintf(stderr, "idle_client: bad or missing reply on connection %d\n", i);
      return 1;
    }
  }
  double took = now() - t0;

  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", argv[3]);
  FILE* f = fopen(tmp, "w");
  if (!f) return 1;
  fprintf(f, "%d %.3f\n", count, took);
  fclose(f);
  rename(tmp, argv[3]);
  for (;;) pause();
}
