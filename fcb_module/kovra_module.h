#pragma once

// Base of a module object: what the module start-up and the link to the communicator need
// from a module without knowing its type.

#include "helpers.h"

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
    virtual Json getModuleFeatures() const;
    virtual std::string getModuleClass() const;

protected:
    // Feature letters ("d") and class ("b") of the module's ID record.
    Json m_module_features = Json::array();
    std::string m_module_class;
};

}  // namespace kovra
