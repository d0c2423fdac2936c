#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

namespace ridover::protocol {
namespace {

using google::protobuf::internal::WireFormatLite;

TEST(Messages, EnumTextFormsIncludingTheCommandAsymmetry) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Format("%v", Response::BLOCK_EXISTS), "BLOCK_EXISTS"},
      {Format("%v", static_cast<ResponseType>(12)), "12"},
      {Format("%v", static_cast<RequestType>(2046)), "COMMAND"},
      {Format("%v", static_cast<ResponseType>(2046)), "NOT_IMPLEMENTED"},
      {Format("%v", static_cast<ResponseType>(11)), "COMMAND"},
      {Format("%v", Request::KEEP_ALIVE), "KEEP_ALIVE"},
      {Format("%v", Response::SEND_AND_ATICKET), "SEND_AND_ATICKET"},
      {Format("%v", static_cast<SendLogsType>(7)), "7"},
      // "%d" prints the number, "%v" the name.
      {Format("Login error code %d", Response::LOGIN_ERROR), "Login error code 1"},
      {Format("Error creating repository: %v", Response::PERMISSION_DENIED),
       "Error creating repository: PERMISSION_DENIED"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The enum-valued fields on the wire, both ways. Each row is what the server
// sends or reads; values outside the table must survive decoding (a closed
// enum would drop 12 into the unknown fields and then reject the Response for
// a missing responseType) and encode to the same bytes as a table value would.
TEST(Messages, EnumFieldsOnTheWireIncludingValuesOutsideTheTable) {
  enum class Field { msgType, responseType, sendLogs };
  struct Case {
    Field field;
    int32_t value;
    std::string wire;
    std::string text;  // "%v" of the value
  } cases[] = {
      {Field::msgType, Request::LOGIN, std::string("\x08\x01", 2), "LOGIN"},
      {Field::msgType, Request::COMMAND, std::string("\x08\xfe\x0f", 3), "COMMAND"},
      {Field::msgType, 18, std::string("\x08\x12", 2), "18"},
      {Field::msgType, 3000, std::string("\x08\xb8\x17", 3), "3000"},
      {Field::responseType, Response::OK, std::string("\x08\x00", 2), "OK"},
      {Field::responseType, Response::NOT_IMPLEMENTED, std::string("\x08\xfe\x0f", 3), "NOT_IMPLEMENTED"},
      {Field::responseType, 12, std::string("\x08\x0c", 2), "12"},
      // A negative value takes ten bytes, as it would in an enum field.
      {Field::responseType, -1, std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11), "-1"},
      // sendLogs rides on a Response with responseType OK.
      {Field::sendLogs, Response::SEND_AND_UTICKET, std::string("\x08\x00\x60\x02", 4), "SEND_AND_UTICKET"},
      {Field::sendLogs, 7, std::string("\x08\x00\x60\x07", 4), "7"},
  };
  for (const auto& c : cases) {
    const std::string label = Format("field %d value %d", static_cast<int>(c.field), c.value);
    // What an enum-typed field of this number would have written: the same varint.
    std::string enumWire;
    {
      google::protobuf::io::StringOutputStream raw(&enumWire);
      google::protobuf::io::CodedOutputStream out(&raw);
      if (c.field == Field::sendLogs) WireFormatLite::WriteEnum(1, Response::OK, &out);
      WireFormatLite::WriteEnum(c.field == Field::sendLogs ? 12 : 1, c.value, &out);
    }
    EXPECT_EQ(enumWire, c.wire) << label;

    if (c.field == Field::msgType) {
      Request out;
      out.set_msgtype(c.value);
      EXPECT_EQ(out.SerializeAsString(), c.wire) << label;
      Request in;
      ASSERT_TRUE(in.ParseFromString(c.wire)) << label;
      EXPECT_EQ(static_cast<int32_t>(GetMsgType(in)), c.value) << label;
      EXPECT_EQ(Format("%v", GetMsgType(in)), c.text) << label;
      EXPECT_EQ(CompactText(in), "msgType:" + c.text) << label;
      EXPECT_EQ(in.GetReflection()->GetUnknownFields(in).field_count(), 0) << label;
      EXPECT_EQ(in.SerializeAsString(), c.wire) << label;
    } else {
      Response out;
      out.set_responsetype(c.field == Field::responseType ? c.value : Response::OK);
      if (c.field == Field::sendLogs) out.set_sendlogs(c.value);
      EXPECT_EQ(out.SerializeAsString(), c.wire) << label;
      Response in;
      ASSERT_TRUE(in.ParseFromString(c.wire)) << label;
      EXPECT_EQ(in.GetReflection()->GetUnknownFields(in).field_count(), 0) << label;
      if (c.field == Field::responseType) {
        EXPECT_EQ(static_cast<int32_t>(GetResponseType(in)), c.value) << label;
        EXPECT_EQ(Format("%v", GetResponseType(in)), c.text) << label;
        EXPECT_EQ(CompactText(in), "responseType:" + c.text) << label;
      } else {
        EXPECT_TRUE(in.has_sendlogs()) << label;
        EXPECT_EQ(static_cast<int32_t>(GetSendLogs(in)), c.value) << label;
        EXPECT_EQ(Format("%v", GetSendLogs(in)), c.text) << label;
        EXPECT_EQ(CompactText(in), "responseType:OK sendLogs:" + c.text) << label;
      }
      EXPECT_EQ(in.SerializeAsString(), c.wire) << label;
    }
  }
}

TEST(Messages, NameAndValueTablesUnderTheirRegisteredNames) {
  EXPECT_EQ(EnumNameTable("Request_RequestType").size(), 20u);
  EXPECT_EQ(EnumNameTable("Response_ResponseType").size(), 14u);
  EXPECT_EQ(EnumNameTable("Response_SendLogsType").size(), 4u);
  EXPECT_EQ(EnumNameTable("Request_RequestType").at(2047), "FREE_MSG");
  EXPECT_EQ(EnumValueTable("Request_RequestType").at("COMMAND"), 2046);
  EXPECT_EQ(EnumValueTable("Response_ResponseType").at("COMMAND"), 11);
  EXPECT_EQ(EnumValueTable("Response_ResponseType").at("FILE_NOT_FOUND"), 10);
  EXPECT_TRUE(EnumNameTable("Nope").empty());
}

TEST(Messages, EnumDecodingFromJSONNameOrNumber) {
  using nlohmann::json;
  EXPECT_EQ(RequestTypeFromJSON(json("SEND_BLOCK")).value(), Request::SEND_BLOCK);
  EXPECT_EQ(RequestTypeFromJSON(json(17)).value(), Request::REVERSE_TUNNEL);
  EXPECT_EQ(ResponseTypeFromJSON(json("NOT_IMPLEMENTED")).value(), Response::NOT_IMPLEMENTED);
  EXPECT_EQ(ResponseTypeFromJSON(json(6)).value(), Response::BLOCK_EXISTS);
  EXPECT_EQ(SendLogsTypeFromJSON(json("SEND")).value(), Response::SEND);
  EXPECT_EQ(static_cast<int>(ResponseTypeFromJSON(json(12)).value()), 12);  // kept, prints as "12"

  const json bad[] = {json("send"), json("NOPE"), json(1.5), json(true), json::array(), json(int64_t{1} << 40),
                      json(nullptr)};
  for (const auto& j : bad) EXPECT_FALSE(ResponseTypeFromJSON(j).has_value()) << j.dump();
}

TEST(Messages, ResponseWithOnlyResponseTypeReadsZeros) {
  Response in;
  in.set_responsetype(Response::OK);
  std::string wire;
  ASSERT_TRUE(in.SerializeToString(&wire));
  EXPECT_EQ(wire, std::string("\x08\x00", 2));

  Response r;
  ASSERT_TRUE(r.ParseFromString(wire));
  EXPECT_FALSE(r.has_result());
  EXPECT_FALSE(r.result());
  EXPECT_FALSE(r.has_configuration());
  EXPECT_EQ(r.configuration(), "");
  EXPECT_FALSE(r.has_repository());
  EXPECT_EQ(r.repository().id(), "");  // reader of an absent nested message
  EXPECT_EQ(r.maxbps(), 0u);
  EXPECT_EQ(GetSendLogs(r), Response::NONE);
}

TEST(Messages, RequiredFieldsAreEnforcedBothWays) {
  FileVersion fv;
  fv.set_path("a");
  fv.set_repoid("r");
  fv.set_size(0);
  fv.set_type(0);
  fv.set_hash("");
  EXPECT_FALSE(fv.IsInitialized());  // prevVersion missing: cannot be encoded
  EXPECT_NE(fv.InitializationErrorString().find("prevVersion"), std::string::npos);

  Response noType;
  noType.set_result(true);
  std::string wire = noType.SerializePartialAsString();
  Response r;
  EXPECT_FALSE(r.ParseFromString(wire));  // responseType missing
}

TEST(Messages, Field2047EncodesWithATwoByteTag) {
  for (const bool isRequest : {true, false}) {
    std::string wire;
    if (isRequest) {
      Request m;
      m.set_msgtype(Request::NOTIFICATION);
      m.set_freemsg("x");
      wire = m.SerializeAsString();
    } else {
      Response m;
      m.set_responsetype(Response::OK);
      m.set_freemsg("x");
      wire = m.SerializeAsString();
    }
    // 08 00 | tag (2047 << 3 | 2) = 16378 = FA 7F | length 01 | 'x'
    EXPECT_EQ(wire, std::string("\x08\x00\xfa\x7f\x01x", 6)) << isRequest;
  }
}

TEST(Messages, CompactTextMasksThePasswordAndSummarisesBulk) {
  Request req;
  req.set_msgtype(Request::LOGIN);
  req.mutable_logininformation()->set_login("ana");
  req.mutable_logininformation()->set_password("hunter2");
  const std::string text = Format("%v", req);
  EXPECT_EQ(text, "msgType:LOGIN loginInformation:{login:\"ana\" password:\"***\"}");
  EXPECT_EQ(text.find("hunter2"), std::string::npos);

  Request block;
  block.set_msgtype(Request::SEND_BLOCK);
  block.mutable_block()->set_hash("ab");
  block.mutable_block()->set_content(std::string(1000, 'z'));
  block.mutable_block()->set_length(1000);
  EXPECT_EQ(CompactText(block), "msgType:SEND_BLOCK block:{hash:\"ab\" length:1000 content:<1000 bytes>}");

  Request auth;
  auth.set_msgtype(Request::AUTH);
  auth.set_authtoken("tok-secret");
  EXPECT_EQ(CompactText(auth), "msgType:AUTH authToken:\"***\"");

  Response resp;
  resp.set_responsetype(static_cast<ResponseType>(2046));
  resp.set_fullrescan(true);
  EXPECT_EQ(CompactText(resp), "responseType:NOT_IMPLEMENTED fullRescan:true");

  Response login;
  login.set_responsetype(Response::OK);
  login.set_configuration(R"({"auth_token":"tok-secret"})");
  login.set_keystring("-----BEGIN PRIVATE KEY-----");
  login.set_echo("hi");
  EXPECT_EQ(CompactText(login), "responseType:OK configuration:<27 bytes> keystring:<27 bytes> echo:\"hi\"");
}

TEST(Messages, PackageErrorsAreIdentitySentinels) {
  EXPECT_EQ(ErrorNilConnection.Message(), "Connection is nil");
  EXPECT_EQ(ErrorMessageLength.Message(), "Illegal message length");
  EXPECT_EQ(ErrorAuth.Message(), "Auth failed");
  EXPECT_FALSE(ErrorAuth == Error::New("Auth failed"));
  EXPECT_TRUE(ErrorAuth == ErrorAuth);
}

}  // namespace
}  // namespace ridover::protocol
