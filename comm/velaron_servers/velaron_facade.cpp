#include "velaron_servers/velaron_facade.h"

#include "velaron_servers/velaron_comm_server.h"

namespace kovra::velaron_servers {

CVelaronFacade* CVelaronFacade::getInstance() {
    static CVelaronFacade instance;
    return &instance;
}

void CVelaronFacade::API_sendID(const std::string& target) {
    CVelaronCommServer::getInstance()->API_sendCMD(target, 1004, buildUnitID());
}

void CVelaronFacade::API_requestID(const std::string& target) {
    CVelaronCommServer::getInstance()->API_sendCMD(target, 1005, {{"C", 1004}});
}

void CVelaronFacade::API_sendCameraList(bool reply, const std::string& target) {
    CVelaronCommServer::getInstance()->API_sendCMD(target, 1012,
                                                   {{"R", reply}, {"T", nlohmann::json::array()}});
}

void CVelaronFacade::API_sendErrorMessage(const std::string& target, int errorNumber, int infoType,
                                          int notificationType, const std::string& description) {
    CVelaronCommServer::getInstance()->API_sendCMD(
        target, 1008,
        {{"EN", errorNumber}, {"IT", infoType}, {"NT", notificationType}, {"DS", description}});
}

void CVelaronFacade::API_loadTask(uint64_t, const std::string&, const std::string&,
                                  const std::string&, const std::string&, const std::string&, int,
                                  bool) {}

void CVelaronFacade::API_loadTasksByScope(int, int) {}

nlohmann::json CVelaronFacade::buildUnitID() {
    return nlohmann::json::object();
}

}  // namespace kovra::velaron_servers
