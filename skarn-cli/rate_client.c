/* The connection-rate client of relay_benchmark.py, compiled by it at run
 * time: so that the figure measures the proxy and not the client, each
 * connection costs the client a few system calls and no interpreter.
 *
 *   rate_client PROXY_PORT TARGET_PORT CLIENTS THREADS SECONDS
 *
 * CLIENTS connections are kept going on THREADS threads (one epoll loop
 * each) for SECONDS; each one, in turn: connect to the SOCKS5 proxy on
 * 127.0.0.1, greeting, CONNECT to 127.0.0.1:TARGET_PORT, then an HTTP GET
 * of /small read to the end of the stream, then close. Every step waits
 * for the proxy's answer, as a plain SOCKS5 client does. PROXY_PORT 0
 * goes straight to the target instead (the GET at once), the figure the
 * proxy's is set beside. Prints "<completed> <failed>": the connections
 * that ended within the time.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum step { CONNECTING, GREETED, REQUESTED, FETCHING };

struct conn {
  int fd;
  enum step step;
  size_t have;               /* bytes of the current answer so far */
  unsigned char answer[10];  /* the proxy's answer to the current step */
};

static int proxy_port, target_port, seconds;
static atomic_long completed, failed;
static const char request[] = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int start(int ep, struct conn* c) {
  struct sockaddr_in to = {.sin_family = AF_INET,
                           .sin_port = htons((unsigned short)(proxy_port ? proxy_port : target_port))};
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (c->fd < 0) return -1;
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->step = CONNECTING;
  c->have = 0;
  struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN, .data.ptr = c};
  if ((connect(c->fd, (struct sockaddr*)&to, sizeof to) != 0 && errno != EINPROGRESS) ||
      epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
    close(c->fd);
    c->fd = -1;
    return -1;
  }
  return 0;
}

/* Counts the connection and starts the next one in its place. */
static void finish(int ep, struct conn* c, int ok) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  c->fd = -1;
  atomic_fetch_add(ok ? &completed : &failed, 1);
  for (int tries = 0; tries < 3 && start(ep, c) != 0; ++tries) atomic_fetch_add(&failed, 1);
}

static int send_all(int fd, const void* data, size_t size) {
  return send(fd, data, size, MSG_NOSIGNAL) == (ssize_t)size ? 0 : -1;
}

/* Advances one connection; 1 when it is done (ok or not), 0 to wait. */
static int advance(int ep, struct conn* c, int* ok) {
  char buf[4096];
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
  if (c->step == CONNECTING) {
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return *ok = 0, 1;
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
    if (proxy_port == 0) {
      if (send_all(c->fd, request, sizeof request - 1) != 0) return *ok = 0, 1;
      c->step = FETCHING;
      return 0;
    }
    if (send_all(c->fd, "\x05\x01\x00", 3) != 0) return *ok = 0, 1;
    c->step = GREETED;
    return 0;
  }
  ssize_t n = recv(c->fd, buf, sizeof buf, 0);
  if (n < 0) return (errno == EAGAIN) ? 0 : (*ok = 0, 1);
  if (c->step == FETCHING) {
    if (n == 0) return *ok = c->have >= 128, 1;
    c->have += (size_t)n;
    return 0;
  }
  if (n == 0) return *ok = 0, 1;
  const size_t want = c->step == GREETED ? 2 : 10;
  if (c->have + (size_t)n > want) return *ok = 0, 1;  /* more than the step's answer */
  memcpy(c->answer + c->have, buf, (size_t)n);
  c->have += (size_t)n;
  if (c->have < want) return 0;
  if (c->step == GREETED) {
    if (c->answer[0] != 5 || c->answer[1] != 0) return *ok = 0, 1;
    unsigned char connect_to[10] = {5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(target_port >> 8),
                                    (unsigned char)target_port};
    if (send_all(c->fd, connect_to, sizeof connect_to) != 0) return *ok = 0, 1;
    c->step = REQUESTED;
    c->have = 0;
    return 0;
  }
  /* REQUESTED: the 10-byte reply to an IPv4 CONNECT. */
  if (c->answer[1] != 0) return *ok = 0, 1;
  if (send_all(c->fd, request, sizeof request - 1) != 0) return *ok = 0, 1;
  c->step = FETCHING;
  c->have = 0;
  return 0;
}

static void* run(void* arg) {
  const int count = *(int*)arg;
  const int ep = epoll_create1(0);
  struct conn* conns = calloc((size_t)count, sizeof *conns);
  for (int i = 0; i < count; ++i) {
    conns[i].fd = -1;
    if (start(ep, &conns[i]) != 0) atomic_fetch_add(&failed, 1);
  }
  const double stop_at = now() + seconds;
  struct epoll_event events[64];
  while (now() < stop_at) {
    const int n = epoll_wait(ep, events, 64, 50);
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      int ok = 1;
      if (advance(ep, c, &ok)) finish(ep, c, ok);
    }
  }
  /* What is still open at the end is not counted. */
  for (int i = 0; i < count; ++i)
    if (conns[i].fd >= 0) close(conns[i].fd);
  free(conns);
  close(ep);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: rate_client PROXY_PORT TARGET_PORT CLIENTS THREADS SECONDS\n");
    return 2;
  }
  proxy_port = atoi(argv[1]);
  target_port = atoi(argv[2]);
  const int clients = atoi(argv[3]);
  const int threads = atoi(argv[4]);
  seconds = atoi(argv[5]);
  pthread_t ids[256];
  int shares[256];
  const int t = threads < 1 ? 1 : threads > 256 ? 256 : threads;
  for (int i = 0; i < t; ++i) {
    shares[i] = clients / t + (i < clients % t);
    pthread_create(&ids[i], NULL, run, &shares[i]);
  }
  for (int i = 0; i < t; ++i) pthread_join(ids[i], NULL);
  printf("%ld %ld\n", atomic_load(&completed), atomic_load(&failed));
  return 0;
}
