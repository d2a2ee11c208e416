// Posts a form to the local server on 127.0.0.1, as a browser would.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace testsupport {

// The defaults stand when the request never ran: CURLE_FAILED_INIT and status 0.
struct PostReply {
    CURLcode result = CURLE_FAILED_INIT;
    long status = 0;
    std::string body;
};

// curl's write callback; returning the full size*count tells curl every byte was taken, and any
// other count aborts the transfer.
inline size_t CollectBody(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// headers: further header lines ("Origin: https://a.example").
inline PostReply PostForm(int port, const std::string& path, const std::string& form, long timeoutSeconds = 120,
                          const std::vector<std::string>& headers = {})
{
    PostReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* lines = nullptr;
    for (const std::string& header : headers)
        lines = curl_slist_append(lines, header.c_str());
    // The header list must live until the transfer ends, so it is freed only after cleanup.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // curl does not copy the form, which stays alive through the call as the caller's string.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    // "*" bypasses any proxy taken from the environment, so the request goes straight to
    // 127.0.0.1.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    reply.result = curl_easy_perform(curl);
    // status stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(lines);
    return reply;
}

}  // namespace testsupport
