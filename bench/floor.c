/* The least the launcher's job costs, as a yardstick: two HTTPS exchanges on
 * loopback (connect, TLS handshake, one request, the reply read to its
 * content-length) and one program started and waited for. No settings, no
 * checks beyond what keeps the measurement honest.
 *
 *   floor PORT CLIENT
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static void die(const char* what) {
  fprintf(stderr, "floor: %s failed\n", what);
  exit(1);
}

static void exchange(SSL_CTX* ctx, int port, const char* request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) die("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SSL* ssl = SSL_new(ctx);
  if (ssl == NULL || !SSL_set_fd(ssl, fd) || SSL_connect(ssl) != 1) die("handshake");
  if (SSL_write(ssl, request, (int)strlen(request)) <= 0) die("write");

  char reply[65536];
  size_t have = 0;
  long body_end = -1;
  while (body_end < 0 || (long)have < body_end) {
    if (have == sizeof reply) die("reply size");
    int got = SSL_read(ssl, reply + have, (int)(sizeof reply - have));
    if (got <= 0) die("read");
    have += (size_t)got;
    if (body_end < 0) {
      char* head_end = memmem(reply, have, "\r\n\r\n", 4);
      if (head_end == NULL) continue;
      long length = 0;
      for (char* line = reply; line < head_end; line = strstr(line, "\r\n") + 2) {
        if (strncasecmp(line, "content-length:", 15) == 0) length = strtol(line + 15, NULL, 10);
      }
      body_end = (long)(head_end + 4 - reply) + length;
    }
  }
  SSL_free(ssl);
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: floor PORT CLIENT\n");
    return 2;
  }
  int port = atoi(argv[1]);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == NULL) die("SSL_CTX_new");
  /* The launcher's own handshake: it offers TLS 1.2 at most. */
  if (!SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION)) die("SSL_CTX_set_max_proto_version");

  exchange(ctx, port, "GET /info HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");

  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    execl(argv[2], argv[2], "-datadir", "data", "--disable-ha", (char*)NULL);
    _exit(127);
  }
  int status;
  if (waitpid(pid, &status, 0) != pid) die("waitpid");

  /* The agent checks the credentials: vek:mek5093. */
  exchange(ctx, port,
           "POST /demo/t/quorvex-demo/close HTTP/1.1\r\nhost: 127.0.0.1\r\n"
           "authorization: Basic dmVrOm1lazUwOTM=\r\ncontent-length: 0\r\n\r\n");
  SSL_CTX_free(ctx);
  return 0;
}
