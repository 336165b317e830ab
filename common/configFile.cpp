/*
 * Loads the configuration document into memory, or ends the process when that fails. Both ways in
 * keep the path, read the file into the text buffer, strip its comments and parse the rest. A
 * reload takes the same route with the kept path, so one of the init methods has to come first.
 */
#include "configFile.h"

#include "colors.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace kovra {

CConfigFile* CConfigFile::getInstance() {
    static CConfigFile instance;
    return &instance;
}

void CConfigFile::InitConfigFile(const std::string& path) {
    // Kept before parsing, because the error messages of ParseData() name the file through it.
    m_path = path;
    std::cout << COLOR_BLUE << "Read config file: " << COLOR_RESET << COLOR_GREEN << path
              << COLOR_RESET << COLOR_BLUE << " ...." << COLOR_RESET;
    if (!ReadFile(path)) {
        std::cout << COLOR_RED << " FAILED " << COLOR_RESET << std::endl;
        std::exit(1);
    }
    std::cout << COLOR_GREEN << " succeeded " << COLOR_RESET << std::endl;
    ParseData(m_text.str());
}

void CConfigFile::initConfigFile(const std::string& path) {
    m_path = path;
    reloadFile();
}

void CConfigFile::reloadFile() {
    std::cout << COLOR_BLUE << "Read config file: " << COLOR_RESET << COLOR_GREEN << m_path
              << COLOR_RESET << COLOR_BLUE << " ...." << COLOR_RESET << std::endl;
    if (!ReadFile(m_path)) {
        std::cout << COLOR_RED << "FATAL ERROR:" << COLOR_RESET << COLOR_RED
                  << " FAILED to read config file " << COLOR_RESET << std::endl;
        std::exit(1);
    }
    ParseData(m_text.str());
}

bool CConfigFile::ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        return false;
    }
    m_text.str("");
    // Emptying the text does not reset the stream's error flags; with a flag left set, the next
    // insertion would write nothing.
    m_text.clear();
    // An empty file still counts as read; its empty text then fails to parse and ends the process
    // there.
    m_text << file.rdbuf();
    return true;
}

void CConfigFile::ParseData(const std::string& text) {
    Json parsed;
    try {
        // Comments are already stripped, so the parser's own comment support stays off.
        parsed = Json::parse(removeComments(text));
    } catch (const Json::exception& e) {
        std::cerr << COLOR_RED << "FATAL ERROR: config file " << m_path
                  << " is not valid JSON: " << e.what() << COLOR_RESET << std::endl;
        std::exit(1);
    }
    // Every reader looks its keys up in an object; anything else would throw in them later.
    if (!parsed.is_object()) {
        std::cerr << COLOR_RED << "FATAL ERROR: config file " << m_path
                  << " does not hold a JSON object" << COLOR_RESET << std::endl;
        std::exit(1);
    }
    // Replaces the contents of the same object: a reference to the whole document stays valid
    // across a reload, one to a value inside it does not.
    m_json = std::move(parsed);
}

}  // namespace kovra
