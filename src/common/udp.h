// Small UDP socket layer shared by the simulator link and the CCP transport.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr int UDP_READ_TIMEOUT = -2;  // nothing arrived within the wait
inline constexpr int UDP_READ_ERROR = -1;

// IPv4 datagram socket, non-blocking, bound to addr:port (addr in host byte order;
// INADDR_LOOPBACK for the default local-only links). Never shares the port with another
// process. Returns the socket or -1. The port actually bound is stored in *pBoundPort when
// given (port 0 picks a free one, which tests use).
int UDP_StartListen(uint32_t addr, uint16_t port, const timespec* pTimeout, uint16_t* pBoundPort = nullptr);

// Waits up to *pTimeout for a datagram. Returns its length (0 is a valid empty datagram),
// UDP_READ_TIMEOUT, or UDP_READ_ERROR. The sender is stored in pFrom.
int UDP_ReadData(int sock, void* buf, size_t len, const timespec* pTimeout, sockaddr_in* pFrom,
                 socklen_t* pFromLen);

// Sends the whole buffer; a would-block result retries after 1 us. 0 or the negative error.
int UDP_SendData(int sock, const void* buf, size_t len, const sockaddr_in* pTo, socklen_t toLen,
                 size_t* pSent = nullptr);

// Hardware address of an interface (6 bytes).
bool UDP_GetMAC(const char* ifName, uint8_t* pMac);

void UDP_CloseSocket(int sock);

// Parses a dotted IPv4 text into host byte order; false when it is not one.
bool UDP_ParseAddr(const char* text, uint32_t* pAddr);
