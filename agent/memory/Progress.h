// Progress of a snapshot write or table transfer, reported to the front end
// as fixed 16-byte messages on a socket. Belongs to the one writing thread.
#pragma once

class Progress {
 public:
  int socket;  // 0: no socket, nothing is sent
  int last;    // the last percentage reported

  Progress() : socket(0), last(0) {}
  Progress(int socketFd, int lastPercent) : socket(socketFd), last(lastPercent) {}

  // Reports one percentage, 1 to 99; the caller stores it as the last one.
  void updateProgressImpl(int percent);
};
