#pragma once

// Base of a module object: what the module start-up and the link to the communicator need
// from a module without knowing its type.

#include "helpers.h"
#include "udpClient.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kovra {

// The four ways a module sends to the communicator.
using SENDSYSMSG_CALLBACK = std::function<void(const Json& body, int type)>;
using SENDJMSG_CALLBACK =
    std::function<void(const std::string& target, const Json& body, int type, bool internal)>;
using SENDBMSG_CALLBACK =
    std::function<void(const std::string& target, const char* payload, int length, int type,
                       bool internal, const Json& body)>;
using SENDMREMSG_CALLBACK = std::function<void(int command)>;

class CMODULE {
public:
    virtual ~CMODULE() = default;

    virtual bool init() = 0;
    virtual bool uninit() = 0;
    virtual void setPartyID(const std::string& party_id, const std::string& group_id);
    virtual void registerSendSYSMSG(SENDSYSMSG_CALLBACK send);
    virtual void registerSendJMSG(SENDJMSG_CALLBACK send);
    virtual void registerSendBMSG(SENDBMSG_CALLBACK send);
    virtual void registerSendMREMSG(SENDMREMSG_CALLBACK send);
    virtual void OnConnectionStatusChangedWithVelaronServer(int status);
    // While true, the link asks the communicator to answer every ID record, once a second.
    virtual bool needsCommunicatorAnswers() const;
    // The communicator stopped answering (hung with its port open): nothing is known of the
    // cloud link since `last_heard_usec` (monotonic), its last word.
    virtual void OnCommunicatorSilent(int64_t last_heard_usec);
    virtual Json getModuleFeatures() const;
    virtual std::string getModuleClass() const;

protected:
    // Feature letters ("d") and class ("b") of the module's ID record.
    Json m_module_features = Json::array();
    std::string m_module_class;
};

// The module program's end of the link to the communicator: its four senders, its receive
// path and what the communicator's ID record tells it. The start-up settles ModuleKey and
// instance_time_stamp and then calls initUDPClient(); from then on the link's threads own
// PartyID, GroupID, VelaronServerConnectionStatus and bFirstReceived.
extern const std::string version_string;
extern int64_t instance_time_stamp;
extern std::string ModuleKey;
extern std::string PartyID;
extern std::string GroupID;
extern int32_t VelaronServerConnectionStatus;
extern bool bFirstReceived;
extern comm::CUDPClient cUDPClient;

// Receives every datagram but the communicator's ID: the parsed JSON part and the whole datagram.
using PARSE_MESSAGE_CALLBACK =
    std::function<void(const Json& message, const char* data, int length)>;

// The module's 9100; "z" asks the communicator to answer with its own ID.
Json createJSONID(bool reSend);
void sendJMSG(const std::string& target, const Json& body, int type, bool internal);
void sendBMSG(const std::string& target, const char* payload, int length, int type, bool internal,
              const Json& body);
void sendSYSMSG(const Json& body, int type);
void sendMREMSG(int command);
void onReceive(const char* data, int length);
// Reads "module_id" and the "s2s_udp_*" keys of the module configuration (a missing or
// mistyped key ends the process with status 1), then starts announcing the module.
void initUDPClient(CMODULE* module, PARSE_MESSAGE_CALLBACK parse_message,
                   const std::string& config_name);

}  // namespace kovra
