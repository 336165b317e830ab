#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "generic_port.h"
#include "mavlink_frame_parser.h"

namespace mavlinksdk::comm {

// A serial device to the autopilot. A device that cannot be opened or stays silent for a second
// is closed and opened again; in search mode the next of the names prefix0 ... prefix9 is tried.
//
// Locks, taken in this order only: m_read_lock guards the descriptor while waiting for and reading
// what has arrived; m_write_lock guards it while one framed message is written. Replacing the
// descriptor takes both, so neither side ever uses a closed one.
class SerialPort : public GenericPort {
public:
    SerialPort();
    SerialPort(const char* port_name, int baud_rate, bool dynamic);
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    int read_message(mavlink_message_t& message) override;
    bool drained() const override;
    int write_message(const mavlink_message_t& message) override;
    bool is_running() override { return m_open; }
    void start() override;
    void stop() override;

    void closePort();

private:
    enum class OpenCaller { start, reopen };

    bool open_device(OpenCaller caller);
    std::string next_port_name();
    int _open_port(const std::string& path);
    bool _setup_port(int baud, int data_bits, int stop_bits, bool parity, bool hardware_control);
    // Reads what has arrived, up to a buffer, after waiting up to a second for it.
    int _read_port();
    int _write_port(char* buffer, unsigned length);
    bool _try_reopen();

    int m_fd = -1;
    std::mutex m_read_lock;
    std::mutex m_write_lock;
    std::string m_port_name;
    int m_baud_rate;
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_reopen_allowed{true};
    bool m_dynamic;
    uint8_t m_search_index = 255;

    // Touched by the reading thread only. A read takes all that has arrived: a byte per read
    // was 92,000 reads and as many waits a second at 921,600 baud.
    CMavlinkFrameParser m_parser;
    uint8_t m_buffer[1024];
    int m_buffer_cursor = 0;
    int m_buffer_length = 0;
};

}  // namespace mavlinksdk::comm
