#include "tools/web/WebMessages.h"

#include <json/reader.h>

#include <exception>
#include <memory>

#include "tools/BusLink.h"

namespace Tavrin::tools {

namespace {

// "Func" of a page message, when it is a text, for the page to see which message an answer
// belongs to.
void AddFunc(const Json::Value& message, Json::Value* answer) {
  const std::string func = TextMember(message, "Func");
  if (!func.empty()) (*answer)["Func"] = func;
}

}  // namespace

bool ReadWebMessage(const std::string& text, Json::Value* message, std::string* error) {
  // JSON as RFC 8259 has it (no comments, trailing commas or single quotes, nothing after the
  // value); a repeated member keeps its last value, as on the bus.
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // so that a number is told apart: "not a JSON object"
  builder["rejectDupKeys"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool ok = false;
  try {
    ok = reader->parse(text.data(), text.data() + text.size(), message, &errors);
  } catch (const std::exception& e) {  // nesting beyond the reader's stack limit
    ok = false;
    errors = e.what();
  }
  if (!ok) {
    // The reader's text ("* Line 1, Column 9\n  Extra non-whitespace ...\n"), as one line.
    std::string line;
    bool space = false;
    for (char c : errors) {
      if (c == '\n' || c == ' ' || c == '*') {
        space = !line.empty();
        continue;
      }
      if (space) line += ' ';
      space = false;
      line += c;
    }
    *error = "not JSON: " + line;
    return false;
  }
  if (!message->isObject()) {
    *error = "not a JSON object: a web message is one object, such as {\"Func\":...,\"Param\":...}";
    return false;
  }
  return true;
}

Package WebEvent(const std::string& name, const std::string& plugin, const std::string& session,
                 const std::string& sequence, const Json::Value& message,
                 unsigned timeout_seconds) {
  Package event;
  Json::Value& root = event.Root();
  root["MsgType"] = "Request";
  root["ReqType"] = "Event";
  root["Sender"] = name;
  root["Receiver"] = plugin;
  root["NeedResponse"] = true;
  root["Timeout"] = Json::Value(timeout_seconds);
  root["Sequence"] = sequence;
  root["SessionId"] = session;
  root["Parameter"]["Action"] = "OnWebSocketReceive";
  root["Parameter"]["Parameter"] = message;
  return event;
}

Json::Value AnswerFor(const Package& response, const Json::Value& message) {
  const Json::Value& root = response.Root();
  Json::Value answer(Json::objectValue);
  answer["Type"] = "Answer";
  answer["Sequence"] = TextMember(root, "Sequence");
  answer["Result"] = TextMember(root, "Result");
  if (TextMember(root, "Result") != "Success") {
    answer["ErrCode"] = TextMember(root, "ErrCode");
    answer["ErrMsg"] = TextMember(root, "ErrMsg");
  }
  AddFunc(message, &answer);
  return answer;
}

Json::Value TimeoutAnswer(const std::string& sequence, const Json::Value& message) {
  Json::Value answer(Json::objectValue);
  answer["Type"] = "Answer";
  answer["Sequence"] = sequence;
  answer["Result"] = "Failure";
  answer["ErrCode"] = "998";
  answer["ErrMsg"] = "Response timeout.";
  AddFunc(message, &answer);
  return answer;
}

Json::Value PageError(const std::string& text) {
  Json::Value error(Json::objectValue);
  error["Type"] = "Error";
  error["ErrMsg"] = text;
  return error;
}

Json::Value BusForPage(const Json::Value& message) {
  Json::Value bus(Json::objectValue);
  bus["Type"] = "Bus";
  bus["Message"] = message;
  return bus;
}

Json::Value TrafficForPage(const Json::Value& event) {
  const Json::Value& parameter = event["Parameter"];
  if (!parameter.isObject() || TextMember(parameter, "Action") != "Traffic" ||
      !parameter["Parameter"].isObject()) {
    return Json::Value();
  }
  Json::Value traffic = parameter["Parameter"];
  traffic["Type"] = "Traffic";
  return traffic;
}

std::string Compact(const Json::Value& value) {
  Package package;
  package.Root() = value;
  return package.ToString();
}

}  // namespace Tavrin::tools
