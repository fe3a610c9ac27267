/* The floor for start-up and idle memory: bind 127.0.0.1:0 and print the same port line,
   nothing else. Built twice: plain, and linked with libcurl as the feed and cast programs
   are (never called), to show what merely loading libcurl and its libraries costs. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef FLOOR_LINKS_CURL
#include <curl/curl.h>
#endif

int main(int argc, char** argv) {
  (void)argv;
#ifdef FLOOR_LINKS_CURL
  /* Never true: the reference keeps libcurl a dependency without running any of it. */
  if (argc > 1000) curl_global_init(CURL_GLOBAL_DEFAULT);
#else
  (void)argc;
#endif
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 128) != 0)
    return 101;
  socklen_t len = sizeof addr;
  getsockname(fd, (struct sockaddr*)&addr, &len);
  printf("LF_SIDECAR_PORT=%u\n", ntohs(addr.sin_port));
  fflush(stdout);
  pause();
  return 0;
}
