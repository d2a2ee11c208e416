// Handlers that answer with fixed content: the browser tab icon under
// "/favicon.ico" and the Firefox installation page with its files under
// "/InstallFirefox".
#pragma once

#include <string>
#include <vector>

#include <CivetServer.h>

class FavIconHandler : public CivetHandler {
public:
    bool handleGet(CivetServer* server, mg_connection* conn) override;
};

class FirefoxHandler : public CivetHandler {
public:
    bool handleGet(CivetServer* server, mg_connection* conn) override;
    // Answers one whitelisted file of the installation's data folder.
    bool SendDataFile(mg_connection* conn, const std::string& name);
    // Answers the local CA certificate "cacert.crt" of the certificates folder.
    bool SendCaCertificate(mg_connection* conn);
};

// The icon bytes served under "/favicon.ico" (a 16 x 16 8-bit icon file).
const std::string& FavIconBytes();
// The data files the Firefox page may serve, compared ignoring case.
const std::vector<std::string>& FirefoxWhitelist();
