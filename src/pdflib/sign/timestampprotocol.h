// RFC 3161 time stamps for a signature: a TimeStampReq for the SHA-1 of the signature value is posted
// to time-stamp servers, chosen at random, until one answers with a token for that request. Errors
// throw Ex (stem timestampprotocol).
#pragma once

#include "base/membuffer.h"

#include <memory>
#include <string_view>

class AsnNode;

class TimeStampProtocol {
public:
    // Copies the digest: the SHA-1 of the signature value, 20 bytes (another length fails when the
    // request is built).
    explicit TimeStampProtocol(const MemBuffer& digestBuffer);
    ~TimeStampProtocol();
    TimeStampProtocol(const TimeStampProtocol&) = delete;
    TimeStampProtocol& operator=(const TimeStampProtocol&) = delete;

    // Tries the servers of `urlList` (separated by blanks) in random order, dropping each one that
    // fails, until one gives a usable reply; throws the failures' log when none does.
    void requestTimestamp(std::string_view urlList);
    // Checks the reply in response() and finds its token, which must answer request(): a TSTInfo
    // with our message imprint and our nonce. A token made for another request is refused like any
    // unusable reply.
    void parseResponse();

    // The whole TimeStampResp of the last server asked (its length is what the size cache keeps).
    MemBuffer& response() noexcept { return response_; }
    // The request of the last attempt, as sent; requestTimestamp makes a new one, with a new nonce,
    // after each unusable reply.
    MemBuffer& request() noexcept { return request_; }
    // The timeStampToken (a complete ContentInfo, tag and length included) inside response(); null
    // until parseResponse succeeded.
    const AsnNode* token() const noexcept { return token_; }

    // The request for `digest`: always 53 bytes, with a fresh random nonce.
    static void buildRequest(const MemBuffer& digest, MemBuffer& out);

private:
    MemBuffer response_;
    MemBuffer request_;
    std::unique_ptr<AsnNode> responseTree_;
    const AsnNode* token_ = nullptr;
    MemBuffer digest_;
};
