/*
 * Counts the response in the metrics before sending it, because the string is moved into
 * sendAndClose.
 */
#include "gateway/http/own_answer.hpp"

#include "gateway/http/http_reply.hpp"

namespace tunnel {

Task<void> answerAndClose(Stream& stream, std::string response, Gateway& gateway)
{
    countAnswer(gateway.metrics, response);
    return sendAndClose(stream, std::move(response), gateway.config.writeTime);
}

}  // namespace tunnel
