#include "velaron_servers/velaron_comm_server.h"

namespace kovra::velaron_servers {

CVelaronCommServer* CVelaronCommServer::getInstance() {
    static CVelaronCommServer instance;
    return &instance;
}

void CVelaronCommServer::start() {}

void CVelaronCommServer::uninit(bool exit) {
    m_exit = exit;
}

std::string CVelaronCommServer::getPartyID() const {
    std::lock_guard<std::mutex> lock(m_party_mutex);
    return m_party_id;
}

bool CVelaronCommServer::API_sendCMD(const std::string& target, int messageType,
                                     const nlohmann::json& body) {
    std::lock_guard<std::mutex> lock(m_send_text_mutex);
    if (!isRegistered())
        return false;
    return writeEnvelope(
        generateJSONMessage(target.empty() ? "g" : "i", getPartyID(), target, messageType, body));
}

bool CVelaronCommServer::API_sendBinaryCMD(const std::string&, int, const char*, std::size_t,
                                           const nlohmann::json&) {
    std::lock_guard<std::mutex> lock(m_send_binary_mutex);
    return false;
}

bool CVelaronCommServer::API_sendSystemMessage(int messageType, const nlohmann::json& body) {
    if (!isRegistered())
        return false;
    return writeEnvelope(generateJSONSystemMessage(messageType, body));
}

bool CVelaronCommServer::API_pingServer() {
    return false;
}

nlohmann::json CVelaronCommServer::generateJSONMessage(const std::string& type,
                                                       const std::string& sender,
                                                       const std::string& target, int messageType,
                                                       const nlohmann::json& body) {
    nlohmann::json envelope = {{"ty", type}, {"sd", sender}, {"mt", messageType}, {"ms", body}};
    if (!target.empty())
        envelope["tg"] = target;
    return envelope;
}

nlohmann::json CVelaronCommServer::generateJSONSystemMessage(int messageType,
                                                             const nlohmann::json& body) {
    return {{"ty", "s"}, {"mt", messageType}, {"ms", body}};
}

void CVelaronCommServer::onBinaryMessageRecieved(const char*, std::size_t) {}

void CVelaronCommServer::onTextMessageRecieved(const std::string&) {}

void CVelaronCommServer::onSocketError() {}

bool CVelaronCommServer::writeEnvelope(const nlohmann::json&) {
    return false;
}

}  // namespace kovra::velaron_servers
