#include "udpClient.h"

#include "colors.h"
#include "logging.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <system_error>

namespace kovra::comm {

namespace {

bool fillAddress(const std::string& ip, int port, sockaddr_in& address) {
    if (port < 0 || port > 65535) {
        return false;
    }
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, ip.c_str(), &address.sin_addr) == 1;
}

// The link starts after the controller's threads: an exit from here must not run the
// destructors of what those threads still use.
[[noreturn]] void exitStartUp(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

[[noreturn]] void exitBadBind(const std::string& listen_ip, int listen_port) {
    std::cout << COLOR_BOLD_BLUE << "UDP Listener  " << COLOR_RED << " BAD BIND: " << listen_ip
              << ":" << listen_port << COLOR_RESET << std::endl;
    exitStartUp(255);
}

// One of this host's own addresses: 127.0.0.0/8 or an address of one of its interfaces.
bool isLocalAddress(in_addr address) {
    if ((ntohl(address.s_addr) >> 24) == IN_LOOPBACKNET) {
        return true;
    }
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return false;
    }
    bool local = false;
    for (const ifaddrs* i = interfaces; i != nullptr && !local; i = i->ifa_next) {
        local =
            i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == address.s_addr;
    }
    freeifaddrs(interfaces);
    return local;
}

void joinQuietly(std::thread& thread) {
    try {
        if (thread.joinable()) {
            thread.join();
        }
    } catch (const std::system_error&) {
        // Joining from the thread itself: nothing to wait for.
    }
}

}  // namespace

CUDPClient::~CUDPClient() {
    if (!m_stop) {
        stop();
    }
    if (m_socket != -1) {
        close(m_socket);
    }
}

void CUDPClient::init(const std::string& target_ip, int target_port, const std::string& listen_ip,
                      int listen_port) {
    // Best effort: without the right to raise it the link runs at normal priority.
    sched_param param{};
    param.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket creation failed");
        exitStartUp(1);
    }

    sockaddr_in target_address{};
    if (!fillAddress(target_ip, target_port, target_address)) {
        std::cout << COLOR_BOLD_BLUE << "Expected Comm Server at " << COLOR_RED
                  << " BAD ADDRESS: " << target_ip << ":" << target_port << COLOR_RESET
                  << std::endl;
        exitStartUp(1);
    }
    if (!fillAddress(listen_ip, listen_port, m_own_address) ||
        bind(fd, reinterpret_cast<const sockaddr*>(&m_own_address), sizeof(m_own_address)) < 0) {
        exitBadBind(listen_ip, listen_port);
    }

    // Lets the receiver see a stop even if the shutdown does not wake it.
    timeval timeout{};
    timeout.tv_sec = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // Port-unreachable answers tell that the communicator went away without a word. The socket
    // is not connected for them: connected, it would take answers from the target address only,
    // while the communicator may answer from another address of this host.
    const int report_errors = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &report_errors, sizeof(report_errors));

    // The controller's threads already send (and drop while there is no socket): the address
    // is complete before the descriptor is published.
    m_target_address = target_address;
    m_socket.store(fd, std::memory_order_release);

    std::cout << COLOR_BOLD_BLUE << "UDP Listener at " << COLOR_YELLOW << listen_ip << ":"
              << listen_port << COLOR_RESET << std::endl;
    std::cout << COLOR_BOLD_BLUE << "Expected Comm Server at " << COLOR_YELLOW << target_ip << ":"
              << target_port << COLOR_RESET << std::endl;
}

void CUDPClient::setJsonId(const std::string& json_id) {
    std::lock_guard<std::mutex> lock(m_id_mutex);
    m_json_id = json_id;
}

void CUDPClient::setMessageOnReceive(ONRECEIVE_CALLBACK callback) {
    m_on_receive = std::move(callback);
}

void CUDPClient::setOnTargetUnreachable(ONUNREACHABLE_CALLBACK callback) {
    m_on_unreachable = std::move(callback);
}

void CUDPClient::setOnReceiverPass(ONPASS_CALLBACK callback) {
    m_on_pass = std::move(callback);
}

bool CUDPClient::start() {
    if (m_started) {
        std::cerr << "Starrted called twice" << std::endl;
        return false;
    }
    if (m_socket == -1) {
        std::cerr << "UDP client started before init" << std::endl;
        return false;
    }
    m_started = true;
    startReceiver();
    startSenderID();
    return true;
}

void CUDPClient::stop() {
    {
        std::lock_guard<std::mutex> lock(m_stop_mutex);
        if (m_stop) {
            return;
        }
        m_stop = true;
    }
    m_stop_signal.notify_all();

    if (m_socket != -1) {
        std::cout << COLOR_GREEN << "Close UDP Socket" << COLOR_RESET << std::endl;
        // Wakes the receiver; the descriptor stays valid until destruction.
        shutdown(m_socket, SHUT_RDWR);
    }
    if (m_started) {
        joinQuietly(m_receiver_thread);
        joinQuietly(m_sender_thread);
    }
}

void CUDPClient::sendMSG(const char* data, std::size_t length) {
    const int fd = m_socket.load(std::memory_order_acquire);
    if (fd == -1) {
        return;
    }
    const auto send = [&] {
        return sendto(fd, data, length, MSG_CONFIRM | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&m_target_address),
                      sizeof(m_target_address));
    };
    // A refusal of an earlier datagram that the receiver has not taken yet fails this send
    // without sending it; the communicator may be back by now. The receiver is then not told
    // of the refusal, so it is taken from the error queue here and handed over.
    if (send() < 0 && errno == ECONNREFUSED) {
        if (targetRefused()) {
            m_target_refused = true;
        }
        send();
    }
}

void CUDPClient::startReceiver() {
    m_receiver_thread = std::thread(&CUDPClient::InternalReceiverEntry, this);
}

void CUDPClient::startSenderID() {
    m_sender_thread = std::thread(&CUDPClient::InternelSenderIDEntry, this);
}

void CUDPClient::InternalReceiverEntry() {
    while (!m_stop) {
        try {
            sockaddr_in source{};
            socklen_t source_length = sizeof(source);
            const ssize_t received = recvfrom(m_socket, m_buffer, MAX_DATAGRAM, MSG_WAITALL,
                                              reinterpret_cast<sockaddr*>(&source), &source_length);
            if (received < 0 && errno == ECONNREFUSED && targetRefused()) {
                m_target_refused = true;
            }
            // Before any datagram that came after the refusal.
            if (m_target_refused.exchange(false) && m_on_unreachable) {
                m_on_unreachable();
            }
            if (received >= 1 && isFromTarget(source)) {
                m_buffer[received] = 0;
                if (m_on_receive) {
                    m_on_receive(m_buffer, static_cast<int>(received));
                }
            } else if (received >= 1) {
                char source_ip[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &source.sin_addr, source_ip, sizeof(source_ip));
                LOG_DEBUG << "Datagram from " << source_ip << ":" << ntohs(source.sin_port)
                          << " dropped: not the communicator";
            }
            if (m_on_pass) {
                m_on_pass();
            }
        } catch (const std::exception& e) {
            LOG_ERROR << "UDP receiver: " << e.what();
        } catch (...) {
            LOG_ERROR << "UDP receiver: unknown exception";
        }
    }
}

bool CUDPClient::isTarget(const sockaddr_in& address) const {
    return address.sin_family == AF_INET &&
           address.sin_addr.s_addr == m_target_address.sin_addr.s_addr &&
           address.sin_port == m_target_address.sin_port;
}

bool CUDPClient::isFromTarget(const sockaddr_in& source) const {
    return isTarget(source) ||
           (source.sin_family == AF_INET && source.sin_port == m_target_address.sin_port &&
            isLocalAddress(source.sin_addr));
}

bool CUDPClient::targetRefused() {
    bool refused = false;
    for (;;) {
        // The error queue gives back the refused datagram's destination and the reason.
        sockaddr_in destination{};
        char data[1];
        iovec part{data, sizeof(data)};
        alignas(cmsghdr) char control[256];
        msghdr header{};
        header.msg_name = &destination;
        header.msg_namelen = sizeof(destination);
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        if (recvmsg(m_socket, &header, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            return refused;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) {
                continue;
            }
            sock_extended_err error{};
            std::memcpy(&error, CMSG_DATA(c), sizeof(error));
            refused = refused || (error.ee_errno == ECONNREFUSED && isTarget(destination));
        }
    }
}

void CUDPClient::InternelSenderIDEntry() {
    while (!m_stop) {
        try {
            std::string json_id;
            {
                std::lock_guard<std::mutex> lock(m_id_mutex);
                json_id = m_json_id;
            }
            if (!json_id.empty()) {
                sendMSG(json_id.data(), json_id.size());
            }
            std::unique_lock<std::mutex> lock(m_stop_mutex);
            m_stop_signal.wait_for(lock, std::chrono::seconds(1), [this] { return m_stop.load(); });
        } catch (const std::exception& e) {
            LOG_ERROR << "UDP ID sender: " << e.what();
        }
    }
}

}  // namespace kovra::comm
