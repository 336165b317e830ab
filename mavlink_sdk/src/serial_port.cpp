/*
 * Carries MAVLink frames over a termios serial line. A reading thread loops on read_message(),
 * which hands out a frame the parser already holds or feeds it from a buffer that _read_port()
 * refills once used up. A read that brings nothing closes the device and opens it again, so the
 * same call also does the reconnecting. Senders take only the write lock, so they need not wait
 * for a read in progress.
 */
#include "serial_port.h"

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "colors.h"
#include "logging.h"

namespace mavlinksdk::comm {

namespace {

constexpr const char* kDefaultPortName = "/dev/ttyUSB0";
constexpr int kDefaultBaudRate = 57600;
constexpr int kReadWaitSeconds = 1;
// Holds failed reopening down to about ten attempts a second.
constexpr auto kReopenPause = std::chrono::milliseconds(100);

// Pairs the number a caller asks for with the termios constant that cfsetispeed() and
// cfsetospeed() need.
struct BaudRate {
    int rate;
    speed_t speed;
    bool checked;  // the result of setting 1800, 9600 and 19200 is not checked
};

// A rate missing here makes _setup_port() fail, and the device is closed again, so a new rate
// needs an entry.
constexpr BaudRate kBaudRates[] = {
    {1200, B1200, true},     {1800, B1800, false},      {9600, B9600, false},
    {19200, B19200, false},  {38400, B38400, true},     {57600, B57600, true},
    {115200, B115200, true}, {460800, B460800, true},   {500000, B500000, true},
    {921600, B921600, true}, {1500000, B1500000, true},
};

}  // namespace

SerialPort::SerialPort() : SerialPort(kDefaultPortName, kDefaultBaudRate, false) {}

// Opens nothing. Either start() or the first read_message() does, as a read without a descriptor
// goes straight to the reopening.
SerialPort::SerialPort(const char* port_name, int baud_rate, bool dynamic)
    : m_port_name(port_name), m_baud_rate(baud_rate), m_dynamic(dynamic) {}

// Takes no lock, so the threads that read and write must have finished before.
SerialPort::~SerialPort() {
    if (m_fd != -1) {
        ::close(m_fd);
    }
}

std::string SerialPort::next_port_name() {
    if (!m_dynamic) {
        return m_port_name;
    }
    // The index starts at 255, so the first name ends in (255 + 1) % 256 % 10 = 0. After 9 comes
    // 10 % 10 = 0 again. Each call moves on, whether or not the last device could be opened.
    m_search_index = static_cast<uint8_t>((m_search_index + 1) % 256 % 10);
    return m_port_name + std::to_string(m_search_index);
}

int SerialPort::_open_port(const std::string& path) {
    // O_NOCTTY keeps the line from becoming the controlling terminal of the process; O_NONBLOCK
    // keeps open() from waiting for a carrier signal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) {
        return -1;
    }
    // Back to blocking mode, since _write_port() relies on write() waiting for room instead of
    // failing with EAGAIN.
    fcntl(fd, F_SETFL, 0);
    return fd;
}

// Works on m_fd, so open_device() must have installed the descriptor first. Of the arguments only
// `baud` has an effect: the line is set to raw 8N1 without flow control.
bool SerialPort::_setup_port(int baud, int /*data_bits*/, int /*stop_bits*/, bool /*parity*/,
                             bool /*hardware_control*/) {
    struct termios config;
    if (tcgetattr(m_fd, &config) < 0) {
        fprintf(stderr, "\nERROR: could not read configuration of fd %d\n", m_fd);
        return false;
    }
    // Frames are binary. With these flags on, the driver would turn a 0x0D byte into 0x0A, strip
    // the eighth bit or swallow the XON and XOFF bytes.
    config.c_iflag &= ~(IGNBRK | BRKINT | ICRNL | INLCR | PARMRK | INPCK | ISTRIP | IXON | IXOFF);
    config.c_oflag &= ~(OCRNL | ONLCR | ONLRET | ONOCR | OFILL | OPOST);
    // Without ICANON a read does not wait for a line end, and without ISIG a 0x03 byte in a frame
    // raises no signal.
    config.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
    // CSIZE is a mask over several bits, so it has to be cleared before CS8 is put in.
    config.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    config.c_cflag |= CS8;
    // One byte is enough for read() to return; it does not wait for the buffer to fill.
    config.c_cc[VMIN] = 1;
    config.c_cc[VTIME] = 10;

    const BaudRate* selected = nullptr;
    for (const BaudRate& entry : kBaudRates) {
        if (entry.rate == baud) {
            selected = &entry;
        }
    }
    if (selected == nullptr) {
        fprintf(stderr, "ERROR: Desired baud rate %d could not be set, aborting.\n", baud);
        return false;
    }
    const bool speed_failed =
        cfsetispeed(&config, selected->speed) < 0 || cfsetospeed(&config, selected->speed) < 0;
    if (speed_failed && selected->checked) {
        fprintf(stderr, "\nERROR: Could not set desired baud rate of %d Baud\n", baud);
        return false;
    }
    // TCSAFLUSH also discards input not yet read, so bytes received under the old settings do not
    // reach the parser.
    if (tcsetattr(m_fd, TCSAFLUSH, &config) < 0) {
        fprintf(stderr, "\nERROR: could not set configuration of fd %d\n", m_fd);
        return false;
    }
    return true;
}

// Opens the next name, installs the descriptor, then configures it. `caller` selects the wording
// of the messages and whether a stop() in the meantime cancels the opening. On false from a failed
// setup the descriptor is closed and m_fd is -1 again.
bool SerialPort::open_device(OpenCaller caller) {
    const std::string name = next_port_name();
    std::cout << COLOR_YELLOW << " Try to open serial port: " << COLOR_RESET << COLOR_GREEN << name
              << COLOR_RESET << std::endl;

    const int fd = _open_port(name);
    if (fd == -1) {
        if (caller == OpenCaller::start) {
            std::cout << COLOR_BOLD_RED << "Failure," << COLOR_RESET << COLOR_RED
                      << " could not configure port: " << COLOR_RESET << COLOR_YELLOW << name
                      << COLOR_RESET << std::endl;
        } else {
            std::cout << COLOR_RED << "failure, could not configure port: " << name << COLOR_RESET
                      << std::endl;
        }
        return false;
    }
    {
        // The flag is checked under the locks that closePort() takes. A stop() that came earlier
        // is seen here; one that comes later finds the new descriptor in m_fd and closes it.
        std::lock_guard<std::mutex> read_guard(m_read_lock);
        std::lock_guard<std::mutex> write_guard(m_write_lock);
        // stop() may have run while the device was being opened.
        if (caller == OpenCaller::reopen && !m_reopen_allowed) {
            ::close(fd);
            return false;
        }
        m_fd = fd;
    }

    bool configured = true;
    if (!isatty(fd)) {
        fprintf(stderr, "\nERROR: file descriptor %d is NOT a serial port\n", fd);
        configured = false;
    }
    if (!_setup_port(m_baud_rate, 8, 1, false, false)) {
        configured = false;
    }
    if (!configured) {
        if (caller == OpenCaller::start) {
            std::cout << COLOR_RED << "failure,"
                      << " could not configure port." << COLOR_RESET << std::endl;
        } else {
            std::cout << COLOR_RED << "failure, could not configure port." << COLOR_RESET
                      << std::endl;
        }
        // An unconfigured line is of no use: drop it so the reading thread tries again.
        std::lock_guard<std::mutex> read_guard(m_read_lock);
        std::lock_guard<std::mutex> write_guard(m_write_lock);
        ::close(m_fd);
        m_fd = -1;
        return false;
    }

    std::cout << COLOR_BOLD_GREEN << "SUCCESS: " << COLOR_RESET << COLOR_GREEN
              << "Connection attempt to port " << COLOR_RESET << COLOR_YELLOW << name << COLOR_RESET
              << COLOR_BOLD_GREEN << " with " << m_baud_rate
              << " baud, 8 data bits, no parity, 1 stop bit (8N1)." << COLOR_RESET << std::endl;
    LOG_INFO << "serial port " << name << " open at " << m_baud_rate << " baud";
    m_open = true;
    return true;
}

void SerialPort::start() {
    // A failure is not passed on: the reading thread finds no descriptor and tries again from
    // read_message().
    open_device(OpenCaller::start);
}

void SerialPort::stop() {
    // Must come before the closing. The other way round, the reading thread could open the device
    // again just after it was closed.
    m_reopen_allowed = false;
    closePort();
}

// Can take about a second, because _read_port() holds the read lock while it waits in select().
// Without an open descriptor it only prints and clears m_open.
void SerialPort::closePort() {
    std::cout << COLOR_YELLOW << "Closing Serial Port" << COLOR_RESET << std::endl;
    int result = 0;
    {
        std::lock_guard<std::mutex> read_guard(m_read_lock);
        std::lock_guard<std::mutex> write_guard(m_write_lock);
        if (m_fd != -1) {
            result = ::close(m_fd);
            m_fd = -1;
        }
    }
    if (result != 0) {
        std::cout << COLOR_YELLOW << "WARNING: Error on port close (" << result << ")"
                  << COLOR_RESET << std::endl;
    }
    m_open = false;
    std::cout << std::endl;
}

// Call it with neither lock held: closePort() and open_device() take both themselves, and
// std::mutex is not recursive.
bool SerialPort::_try_reopen() {
    if (!m_reopen_allowed) {
        return false;
    }
    closePort();
    return open_device(OpenCaller::reopen);
}

// A missing descriptor, a failed select() and a timeout give 0, a failed read() gives -1.
// read_message() treats them alike and reopens.
int SerialPort::_read_port() {
    std::lock_guard<std::mutex> guard(m_read_lock);
    if (m_fd == -1) {
        return 0;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(m_fd, &readable);
    // Built anew for each call, since select() on Linux changes it to the time left.
    struct timeval wait = {kReadWaitSeconds, 0};
    const int ready = select(m_fd + 1, &readable, nullptr, nullptr, &wait);
    if (ready < 0) {
        perror("select");
        return 0;
    }
    if (ready == 0) {
        // A wait that a stop() outlasted is no error.
        if (m_reopen_allowed) {
            std::cout << COLOR_BOLD_RED << "Error: Serial Read timout. Maytry another port"
                      << COLOR_RESET << std::endl;
        }
        return 0;
    }
    return static_cast<int>(::read(m_fd, m_buffer, sizeof(m_buffer)));
}

// Returns 1 with a frame in `message`, otherwise 0, which only means "call again". One read may
// hold several frames: the cursor stays where parsing stopped, and the device is read again only
// when the buffer is used up.
int SerialPort::read_message(mavlink_message_t& message) {
    if (m_parser.next(message)) {
        return 1;
    }
    if (m_buffer_cursor >= m_buffer_length) {
        const int result = _read_port();
        if (result <= 0) {
            m_parser.flush();
            // After stop() nothing is read any more, and that is a normal stop, not an error.
            if (m_reopen_allowed) {
                std::cout << COLOR_RED << "ERROR: Could not read from serial port" << COLOR_RESET
                          << std::endl;
            }
            if (!_try_reopen()) {
                // Without a pause a missing device would spin the reading thread and flood the
                // console.
                std::this_thread::sleep_for(kReopenPause);
            }
            return 0;
        }
        m_buffer_cursor = 0;
        m_buffer_length = result;
    }
    return m_parser.parseAt(m_buffer, m_buffer_length, m_buffer_cursor, message) ? 1 : 0;
}

// Looks at bytes already taken from the device; what still waits in the kernel does not count.
bool SerialPort::drained() const {
    return m_buffer_cursor >= m_buffer_length && !m_parser.pending();
}

// The lock is held for the whole frame, so frames from two threads cannot mix. If write() takes
// 100 of 280 bytes, the next turn sends the other 180 from offset 100. On -1 a part of the frame
// may already have gone out.
int SerialPort::_write_port(char* buffer, unsigned length) {
    std::lock_guard<std::mutex> guard(m_write_lock);
    if (m_fd == -1) {
        return -1;
    }
    unsigned written = 0;
    while (written < length) {
        const ssize_t result = ::write(m_fd, buffer + written, length - written);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        written += static_cast<unsigned>(result);
    }
    // Waits until the bytes have left, which paces senders to the line: 280 bytes of ten bits each
    // take about 49 ms at 57600 baud.
    tcdrain(m_fd);
    return static_cast<int>(written);
}

int SerialPort::write_message(const mavlink_message_t& message) {
    uint8_t buffer[MAVLINK_MAX_PACKET_LEN];
    const uint16_t length = mavlink_msg_to_send_buffer(buffer, &message);
    return _write_port(reinterpret_cast<char*>(buffer), length);
}

}  // namespace mavlinksdk::comm
