#include "kovra_module.h"

namespace kovra {

void CMODULE::setPartyID(const std::string&, const std::string&) {}

void CMODULE::registerSendSYSMSG(SENDSYSMSG_CALLBACK) {}

void CMODULE::registerSendJMSG(SENDJMSG_CALLBACK) {}

void CMODULE::registerSendBMSG(SENDBMSG_CALLBACK) {}

void CMODULE::registerSendMREMSG(SENDMREMSG_CALLBACK) {}

void CMODULE::OnConnectionStatusChangedWithVelaronServer(int) {}

Json CMODULE::getModuleFeatures() const {
    return m_module_features;
}

std::string CMODULE::getModuleClass() const {
    return m_module_class;
}

}  // namespace kovra
