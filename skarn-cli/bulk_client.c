/* The bulk client of relay_benchmark.py, compiled by it at run time: one
 * HTTP GET of a path on 127.0.0.1, straight or through a proxy there, whose
 * answer is received and dropped.
 *
 *   bulk_client direct|socks5|connect PROXY_PORT TARGET_PORT PATH
 *
 * Beside curl, because curl's own cost per byte depends on where its
 * answers land: it hands the body to stdio in 16 KiB pieces, and stdio
 * copies part of each into its 4 KiB buffer; how that copy lines up
 * (the fill left by the first, short reads, and the addresses of the two
 * buffers) moves curl's processor time per GiB by up to a fifth, apart
 * from anything the path does, and curl alone limits a loopback download.
 * This client only receives, into one page-aligned buffer, so what it
 * measures is the path. Prints "<seconds> <body bytes>" (seconds from the
 * connect to the end of the stream; the handshake with the proxy is in).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void fail(const char* what) {
  perror(what);
  exit(1);
}

static void send_all(int fd, const void* bytes, size_t n) {
  const char* p = bytes;
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) fail("send");
    p += w;
    n -= (size_t)w;
  }
}

static void recv_exactly(int fd, void* into, size_t n) {
  char* p = into;
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) fail("recv (proxy answer)");
    p += r;
    n -= (size_t)r;
  }
}

/* Reads a proxy's HTTP answer up to its blank line, a byte at a time so
 * that nothing of the tunnelled stream is taken with it. */
static void recv_head(int fd) {
  char c;
  unsigned tail = 0;
  while (tail != 0x0d0a0d0a) {
    recv_exactly(fd, &c, 1);
    tail = (tail << 8) | (unsigned char)c;
  }
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: bulk_client direct|socks5|connect PROXY_PORT TARGET_PORT PATH\n");
    return 2;
  }
  const char* mode = argv[1];
  const int proxy_port = atoi(argv[2]), target_port = atoi(argv[3]);
  const int direct = strcmp(mode, "direct") == 0;
  const double started = now();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in to = {.sin_family = AF_INET,
                           .sin_port = htons((unsigned short)(direct ? target_port : proxy_port))};
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0) fail("connect");
  if (strcmp(mode, "socks5") == 0) {
    unsigned char answer[10];
    send_all(fd, "\x05\x01\x00", 3);
    recv_exactly(fd, answer, 2);
    if (answer[0] != 5 || answer[1] != 0) fail("SOCKS5 method");
    unsigned char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(target_port >> 8),
                                 (unsigned char)target_port};
    send_all(fd, request, sizeof request);
    recv_exactly(fd, answer, 10);  /* an IPv4 bound address */
    if (answer[1] != 0) fail("SOCKS5 CONNECT");
  } else if (strcmp(mode, "connect") == 0) {
    char request[128];
    int n = snprintf(request, sizeof request, "CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
                     target_port, target_port);
    send_all(fd, request, (size_t)n);
    recv_head(fd);
  } else if (!direct) {
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  char request[256];
  int n = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                   argv[4]);
  send_all(fd, request, (size_t)n);
  enum { kBuffer = 1 << 20 };
  char* buffer = aligned_alloc(4096, kBuffer);
  if (!buffer) fail("aligned_alloc");
  unsigned long long total = 0, head = 0;
  unsigned tail = 0;
  for (;;) {
    ssize_t r = recv(fd, buffer, kBuffer, 0);
    if (r < 0) fail("recv");
    if (r == 0) break;
    /* The body starts after the answer's blank line. */
    for (ssize_t i = 0; head == 0 && i < r; ++i) {
      tail = (tail << 8) | (unsigned char)buffer[i];
      if (tail == 0x0d0a0d0a) head = total + (unsigned long long)i + 1;
    }
    total += (unsigned long long)r;
  }
  printf("%.6f %llu\n", now() - started, head ? total - head : 0);
  return 0;
}
