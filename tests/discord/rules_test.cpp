// The bridge's pure rules, as tables: token clean-up and hint, mentions and display names, the
// message records, permissions, attachment names and types, webhook payloads, the failure
// sentences, the identity record and the gateway's wire rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "discord/discord_ids.hpp"
#include "discord/gateway_protocol.hpp"
#include "discord/identity_commands.hpp"
#include "discord/identity_store.hpp"
#include "discord/permissions.hpp"
#include "discord/post.hpp"
#include "discord/relay.hpp"
#include "discord/rest_client.hpp"
#include "discord/token.hpp"

using namespace ovik;
using namespace ovik::discord;
using nlohmann::json;

// Cleaning strips the ends, the wide space U+3000 included, and repeated "Bot " prefixes, but
// leaves inner characters alone. A line break or space inside the token therefore survives and has
// to be caught by the header check. The hint is an ellipsis and the last four characters, not
// bytes: the accented row ends in four characters that take six bytes. A shorter token such as
// "abc" appears whole.
TEST(DiscordRules, TokenCleanUpHeaderSafetyAndHint) {
    struct Case {
        std::string pasted, cleaned;
        bool header_safe;
        std::string hint;
    } cases[] = {
        {"  Bot Bot abc \n", "abc", true, "\u2026abc"},
        {"Bot ", "", true, ""},
        {"\u3000MTIz.xyz-9876\t", "MTIz.xyz-9876", true, "\u20269876"},
        {"abc\r\nX-Evil: 1", "abc\r\nX-Evil: 1", false, "\u2026l: 1"},
        {"tok en", "tok en", false, "\u2026k en"},
        {"secr\u00e9t\u00e9", "secr\u00e9t\u00e9", false, "\u2026r\u00e9t\u00e9"},  // a multi-byte last character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pasted);
        const std::string cleaned = discord_clean_token(c.pasted);
        EXPECT_EQ(cleaned, c.cleaned);
        // An emptied token is not put to the header check, so the true in the "Bot " row is never
        // compared.
        if (!cleaned.empty()) {
            EXPECT_EQ(token_header_safe(cleaned), c.header_safe);
        }
        // A token that cleans to nothing is passed on as absent, which gives has_token false and
        // an empty hint without a lone ellipsis.
        const auto info = discord_token_info(cleaned.empty() ? std::nullopt : std::optional<std::string>(cleaned));
        EXPECT_EQ(info.has_token, !cleaned.empty());
        EXPECT_EQ(info.hint, c.hint);
    }
    EXPECT_EQ(to_json(discord_token_info("abcdef")).dump(), R"({"hasToken":true,"hint":"…cdef"})");
}

TEST(DiscordRules, MentionsAndDisplayNames) {
    const json ann = {{"id", "5"}, {"global_name", "Ann"}, {"member", {{"nick", "Annie"}}}};
    const json ann_no_member = {{"id", "5"}, {"global_name", "Ann"}};
    const json nameless = {{"id", "5"}};
    // The server nickname wins over the global name, and "Someone" stands in when there is no name
    // at all. Users missing from the mentions list, channels and roles keep their raw markup. The
    // bot's own mention is removed, not turned into a name, even when the list holds the bot, as
    // in the last row.
    struct Case {
        std::string content;
        json mentions;
        std::string out;
        bool mentions_bot;
    } cases[] = {
        {"<@900>  hello", json::array(), "hello", true},
        {"<@!900> hello", json::array(), "hello", true},
        {"hi <@5>", json::array({ann}), "hi @Annie", false},
        {"hi <@!5>", json::array({ann_no_member}), "hi @Ann", false},
        {"hi <@5>", json::array({nameless}), "hi @Someone", false},
        {"a   b <@6> <#7> <@&8>", json::array({ann}), "a  b <@6> <#7> <@&8>", false},  // three spaces become two
        {"<@900>", json::array({{{"id", "900"}, {"username", "me"}}}), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // The first two rows pass an empty mentions list and still expect mentions_bot, so the
        // flag has to come from the text.
        const auto r = discord_mentions_resolve(c.content, json{{"mentions", c.mentions}}, "900");
        EXPECT_EQ(r.content, c.out);
        EXPECT_EQ(r.mentions_bot, c.mentions_bot);
    }
    // With an empty bot id nothing can count as a mention of the bot. The payload here also lacks
    // the mentions key, which must be accepted.
    EXPECT_FALSE(discord_mentions_resolve("<@900> x", json::object(), "").mentions_bot);
    // Empty strings count as missing, so the choice falls through nick and global_name to
    // username.
    EXPECT_EQ(discord_display_name({{"username", "u"}, {"global_name", ""}}, {{"nick", ""}}), "u");
}

TEST(DiscordRules, MessageRecords) {
    const json base = {{"id", "1"}, {"channel_id", "2"}, {"guild_id", "3"},
                       {"author", {{"id", "4"}, {"username", "bob"}, {"bot", true}}},
                       {"content", "<@900> hi"}, {"webhook_id", "77"}};
    // Types 0 and 19 are ordinary messages and 6 is a system one. A type that is not a number
    // counts as ordinary; the null row leaves the field out altogether.
    struct Case {
        json type;
        bool system;
    } types[] = {{0, false}, {19, false}, {6, true}, {"x", false}, {nullptr, false}};
    for (const auto& c : types) {
        json d = base;
        if (!c.type.is_null()) d["type"] = c.type;
        auto m = discord_message_from_create(d, "900");
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)["system"], c.system) << c.type;
    }
    json reply = base;
    reply["type"] = 19;
    reply["referenced_message"] = {{"author", {{"id", "900"}, {"bot", true}}}};
    // The comparison is on the dumped text, so it fixes the key order as well as the values. The
    // flag webhook comes from webhook_id being present, and mentionsBot from the mention that has
    // been removed from the content.
    EXPECT_EQ(discord_message_from_create(reply, "900")->dump(),
              R"({"id":"1","channelId":"2","guildId":"3","authorId":"4","authorName":"bob","authorBot":true,)"
              R"("webhook":true,"system":false,"content":"hi","mentionsBot":true,"replyTo":{"authorId":"900","bot":true}})");
    // A null referenced message still yields a record, with a null replyTo.
    reply["referenced_message"] = nullptr;
    EXPECT_TRUE((*discord_message_from_create(reply, "900"))["replyTo"].is_null());

    // A new message is cut to 4000 characters, while an edit keeps all 5000. Code that compares
    // the two must allow for that difference.
    json longer = base;
    longer["content"] = std::string(5000, 'x');
    EXPECT_EQ((*discord_message_from_create(longer, ""))["content"].get<std::string>().size(), 4000u);
    json edit = {{"id", "1"}, {"channel_id", "2"}, {"content", std::string(5000, 'x')}};
    EXPECT_EQ((*discord_edit_from_update(edit, ""))["content"].get<std::string>().size(), 5000u);
    // An update without content gives no record, so it cannot be taken for an edit to empty text.
    EXPECT_FALSE(discord_edit_from_update({{"id", "1"}, {"channel_id", "2"}}, ""));

    for (const char* missing : {"id", "channel_id", "author"}) {
        json d = base;
        d.erase(missing);
        EXPECT_FALSE(discord_message_from_create(d, "")) << missing;
    }
    // Entries that are not strings are dropped, so the 5 goes, but the empty string stays. A
    // single id becomes a list of one, and a list with no string in it gives no record at all.
    EXPECT_EQ(discord_delete_from_event({{"channel_id", "2"}, {"ids", {"a", 5, "", "c"}}})->dump(),
              R"({"channelId":"2","ids":["a","","c"]})");
    EXPECT_EQ(discord_delete_from_event({{"channel_id", "2"}, {"id", "9"}})->dump(), R"({"channelId":"2","ids":["9"]})");
    EXPECT_FALSE(discord_delete_from_event({{"channel_id", "2"}, {"ids", {1}}}));
}

TEST(DiscordRules, Permissions) {
    const std::string g = "10", bot = "900";
    // The role whose id equals the guild id applies to everyone, so it counts even when bot_roles
    // is empty. Its 3072 is 1024 + 2048. Values may be numbers or decimal text; a leading plus is
    // accepted, a minus makes the value 0.
    const json roles = json::array({{{"id", g}, {"permissions", "3072"}},       // view + send
                                    {{"id", "r1"}, {"permissions", 536870912}},  // webhooks, as a number
                                    {{"id", "r2"}, {"permissions", "-8"}},
                                    {{"id", "admin"}, {"permissions", "+8"}}});
    // The default owner "1" is not the bot, so a row tests ownership only when it passes the bot's
    // id as the owner.
    auto facts = [&](std::vector<std::string> bot_roles, std::string owner = "1") {
        return GuildFacts{g, owner, roles, std::move(bot_roles), bot};
    };
    auto ow = [](std::string id, json allow, json deny) { return json{{"id", id}, {"allow", allow}, {"deny", deny}}; };
    const json deny_view_all = {{"permission_overwrites", {ow(g, "0", "1024")}}};
    // The masks state which bits have to be set and which have to be clear; bits in neither are
    // left open. A must of ~0ull asks for all 64 bits, so the owner and an administrator pass over
    // the channel's denial. A null channel leaves just the role permissions.
    struct Case {
        const char* what;
        GuildFacts facts;
        json channel;
        std::uint64_t must, must_not;
    } cases[] = {
        {"owner", facts({}, bot), deny_view_all, ~0ull, 0},
        {"administrator", facts({"admin"}), deny_view_all, ~0ull, 0},
        {"everyone base", facts({}), nullptr, kViewChannel | kSendMessages, kManageWebhooks},
        {"role adds", facts({"r1"}), nullptr, kManageWebhooks, 0},
        {"minus counts as 0", facts({"r2"}), nullptr, 0, kAdministrator},
        {"everyone denies view", facts({}), deny_view_all, 0, kViewChannel},
        {"role allows it back", facts({"r1"}), {{"permission_overwrites", {ow(g, "0", "1024"), ow("r1", "1024", "0")}}},
         kViewChannel, 0},
        {"member allows it back", facts({}), {{"permission_overwrites", {ow(g, "0", "1024"), ow(bot, 1024, 0)}}},
         kViewChannel, 0},
        {"member deny beats role allow", facts({"r1"}),
         {{"permission_overwrites", {ow("r1", "2048", "0"), ow(bot, "0", "2048")}}}, kViewChannel, kSendMessages},
        {"role allows win over role denies", facts({"r1", "r2"}),
         {{"permission_overwrites", {ow("r1", "2048", "0"), ow("r2", "0", "2048")}}}, kSendMessages, 0},
        {"letters count as 0", facts({}), {{"permission_overwrites", {ow(g, "0", "10x24")}}}, kViewChannel, 0},
    };
    // Overwrites apply in the order everyone, roles, member, and later steps win. With r1 allowing
    // 2048 and the member entry denying it, 3072 ends as 1024: view without send. Among roles, the
    // denials are taken off before the allowances are added, so r1's 2048 survives r2's denial of
    // the same bit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto p = discord_channel_permissions(c.facts, c.channel);
        EXPECT_EQ(p & c.must, c.must);
        EXPECT_EQ(p & c.must_not, 0u);
    }
    // The first value is the largest that 64 bits hold. One more gives 0 instead of wrapping or
    // clamping, and so do fractions, negative numbers and text without digits.
    for (const auto& [v, n] : std::vector<std::pair<json, std::uint64_t>>{
             {"18446744073709551615", ~0ull}, {"18446744073709551616", 0}, {"+", 0}, {"", 0}, {1.5, 0}, {-1, 0}, {7, 7}})
        EXPECT_EQ(permission_value(v), n) << v;

    // Types 0 and 5 are listed and the voice channel is not. c5 drops out because everyone is
    // denied view there. The order follows position; c1 precedes c4 at the same position although
    // its name sorts later, so names do not break ties.
    const json channels = json::array({
        {{"id", "c1"}, {"type", 0}, {"position", 2}, {"name", "b"}},
        {{"id", "c2"}, {"type", 2}, {"position", 0}},  // voice
        {{"id", "c3"}, {"type", 5}, {"position", 1}, {"name", "news"}},
        {{"id", "c4"}, {"type", 0}, {"position", 2}, {"name", "a"}},
        {{"id", "c5"}, {"type", 0}, {"position", 0}, {"permission_overwrites", {ow(g, "0", "1024")}}},
    });
    EXPECT_EQ(discord_guild_channels(facts({}), channels).dump(),
              R"([{"id":"c3","name":"news","canSend":true,"canWebhook":false},)"
              R"({"id":"c1","name":"b","canSend":true,"canWebhook":false},)"
              R"({"id":"c4","name":"a","canSend":true,"canWebhook":false}])");
}

TEST(DiscordRules, AttachmentNamesAndTypes) {
    // Characters other than letters and digits are dropped from the stem, and a known extension is
    // lowercased, with jpeg becoming jpg. An unknown one is folded into the stem and .webp is
    // added, so picture.bmp becomes picturebmp.webp. With 70 letters before ".png", the cut at 64
    // characters loses the extension, and the name gets .webp too. An empty stem becomes "image".
    struct Case {
        std::string name;
        bool spoiler;
        std::string sent, type;
    } cases[] = {
        {"Cool Pic!.PNG", false, "CoolPic.png", "image/png"},
        {"photo.jpeg", false, "photo.jpg", "image/jpeg"},
        {"a.b.c.gif", false, "abc.gif", "image/gif"},
        {"picture.bmp", false, "picturebmp.webp", "image/webp"},
        {"!!!", false, "image.webp", "image/webp"},
        {"picture.png", true, "SPOILER_picture.png", "image/png"},
        {std::string(70, 'a') + ".png", false, std::string(64, 'a') + ".webp", "image/webp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discord_attachment_name(c.name, c.spoiler), c.sent) << c.name;
        // The type is read from the cleaned name, not the original, so the name and type sent
        // together agree.
        EXPECT_EQ(discord_attachment_mime(c.sent), c.type) << c.name;
    }
    // The type lookup is case-sensitive: x.PNG falls back to image/webp. Names have to go through
    // discord_attachment_name first, which lowercases the extension.
    for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"x.jpg", "image/jpeg"}, {"x.PNG", "image/webp"}, {"noext", "image/webp"}, {"x.gif", "image/gif"}})
        EXPECT_EQ(discord_attachment_mime(name), type) << name;
}

TEST(DiscordRules, PayloadsAndLengths) {
    // The empty parse list stops mentions in the text from notifying anyone; just the id under
    // users may. The same id also goes into the content, as the mention itself.
    EXPECT_EQ(discord_webhook_payload("hi", std::string("123")).dump(),
              R"({"allowed_mentions":{"parse":[],"users":["123"]},"content":"<@123> hi"})");
    // An id of 21 digits, with a letter or empty does not fail the post. The message goes out
    // without a mention, and the users key is left out.
    for (const std::string& bad : {std::string(21, '1'), std::string("12a"), std::string("")})
        EXPECT_EQ(discord_webhook_payload("hi", bad).dump(), R"({"allowed_mentions":{"parse":[]},"content":"hi"})");
    json p = json::object();
    // The embed refers to the upload by its file name, so the two strings must match exactly.
    discord_attach_image(p, PostAttachment{"a.png", "x"});
    EXPECT_EQ(p.dump(), R"({"attachments":[{"filename":"a.png","id":0}],"embeds":[{"image":{"url":"attachment://a.png"}}]})");
    json s = json::object();
    // A spoiler image gets no embed and is listed as an attachment alone.
    discord_attach_image(s, PostAttachment{"SPOILER_a.png", "x"});
    EXPECT_EQ(s.dump(), R"({"attachments":[{"filename":"SPOILER_a.png","id":0}]})");

    // Each of these characters takes two bytes, so 2000 of them make 4000 bytes and still fit: the
    // limit counts characters. One more character is too many, and text of nothing but whitespace
    // does not fit either.
    std::string two_thousand;
    for (int i = 0; i < 2000; ++i) two_thousand += "\u00e9";
    EXPECT_TRUE(discord_content_fits(two_thousand));
    EXPECT_FALSE(discord_content_fits(two_thousand + "x"));
    EXPECT_FALSE(discord_content_fits(" \n\t "));
    EXPECT_FALSE(discord_content_fits(""));
}

TEST(DiscordRules, FailureSentences) {
    // 401, 403 and 404 have fixed sentences, and the 403 row shows that the body's message is
    // ignored there. For a 400 the message is quoted if it is a string; the number 50035 is not,
    // so the general sentence with the status is used.
    struct Case {
        long status;
        std::string body, text;
    } cases[] = {
        {401, "", "Discord did not accept the bot token. Copy it again from the developer portal."},
        {403, R"({"message":"x"})", "The bot is missing a permission it needs in that channel."},
        {404, "", "Discord could not find that channel or message."},
        {400, R"({"message":"Invalid Form Body"})", "Discord said: Invalid Form Body"},
        {400, R"({"message":50035})", "Discord answered with an error (400)."},
        {502, "<html>Bad gateway</html>", "Discord answered with an error (502)."},
    };
    for (const auto& c : cases) EXPECT_EQ(discord_status_text(c.status, c.body), c.text) << c.status;

    const std::string lead = "Discord is limiting how often the bot's name and picture can change. Try again in ";
    // Seconds are rounded up to whole minutes, so that nobody is told to return too early: 61
    // becomes 2 minutes, 121 becomes 3, and 0.2 becomes "a minute".
    struct Limit {
        double retry_after;
        std::string tail;
    } limits[] = {{60, "a minute."}, {61, "2 minutes."}, {120, "2 minutes."}, {121, "3 minutes."}, {0.2, "a minute."}};
    for (const auto& l : limits) {
        DiscordRestResult r{RestKind::RateLimited, nullptr, kRateLimitedText, 429, l.retry_after};
        EXPECT_EQ(discord_identity_error_text(r, IdentityKind::Webhook), lead + l.tail) << l.retry_after;
    }
    // For a 403 the result's own message "x" is replaced by one naming the permission, which
    // depends on the identity kind. A failure with status 0 keeps its message, as the next case
    // shows.
    DiscordRestResult forbidden{RestKind::Failed, nullptr, "x", 403, 0};
    EXPECT_TRUE(discord_identity_error_text(forbidden, IdentityKind::Webhook).starts_with("The bot needs the Manage Webhooks"));
    EXPECT_TRUE(discord_identity_error_text(forbidden, IdentityKind::Nickname).starts_with("The bot needs the Change Nickname"));
    DiscordRestResult other{RestKind::Failed, nullptr, "Could not reach Discord.", 0, 0};
    EXPECT_EQ(discord_identity_error_text(other, IdentityKind::Nickname), "Could not reach Discord.");
}

TEST(DiscordRules, IdentityRecordAndIds) {
    // A webhook may be an object or a list in the order id, token, key. Hook 4 goes because its id
    // is not digits, hook 5 because its token holds a slash, and the unknown key "extra" is
    // ignored.
    const auto store = identity_parse(
        R"({"guilds":{"1":"k1"},"webhooks":{"2":{"id":"33","token":"tok_-A","key":"k2"},"3":["44","t","k3"],)"
        R"("4":{"id":"../x","token":"t","key":"k"},"5":{"id":"55","token":"a/b","key":"k"}},"extra":1})");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->guilds.at("1"), "k1");
    EXPECT_EQ(store->webhooks.size(), 2u);  // hooks that could not have come from Discord count as absent
    EXPECT_EQ(store->webhooks.at("3").token, "t");
    // The state JSON carries the webhook ids and keys but leaves the tokens out. Keep it so when
    // adding fields.
    EXPECT_EQ(identity_state_json(*store).dump(),
              R"({"guilds":{"1":"k1"},"channels":{"2":{"webhookId":"33","key":"k2"},"3":{"webhookId":"44","key":"k3"}}})");
    EXPECT_TRUE(identity_parse(R"([{"1":"k"}])"));
    EXPECT_TRUE(identity_parse("{}"));
    // Unlike a hook with a malformed id or token, which is dropped alone, these reject the whole
    // record: a missing key, text that is not JSON, a number where a string belongs, and a
    // repeated key.
    for (const char* bad : {R"({"webhooks":{"2":{"id":"1","token":"t"}}})", "not json", R"({"guilds":{"1":2}})",
                            R"({"guilds":{},"guilds":{}})"})
        EXPECT_FALSE(identity_parse(bad)) << bad;
    EXPECT_EQ(identity_parse(identity_dump(*store))->webhooks.size(), 2u);

    // An id is 1 to 20 digits and nothing else. The check is on length and characters, so twenty
    // nines pass.
    for (const auto& [id, ok] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {std::string(20, '9'), true}, {std::string(21, '9'), false}, {"", false}, {"1 2", false}, {"1a", false}})
        EXPECT_EQ(is_discord_id(id), ok) << id;
    EXPECT_TRUE(is_webhook_token(std::string(200, 'a')));
    EXPECT_FALSE(is_webhook_token(std::string(201, 'a')));
    EXPECT_FALSE(is_webhook_token("a?b"));
}

TEST(DiscordRules, GatewayWire) {
    // These payloads are compared as text, so the keys must come out in sorted order, as
    // nlohmann::json writes them by default.
    EXPECT_EQ(gateway_identify_payload("T"),
              R"({"d":{"intents":33281,"properties":{"browser":"qel-chat","device":"qel-chat","os":"linux"},"token":"T"},"op":2})");
    EXPECT_EQ(gateway_resume_payload("T", "S", 7), R"({"d":{"seq":7,"session_id":"S","token":"T"},"op":6})");
    // Before any sequence number is known, the field is sent as null and not left out; the
    // heartbeat does the same with d.
    EXPECT_EQ(gateway_resume_payload("T", "S", std::nullopt), R"({"d":{"seq":null,"session_id":"S","token":"T"},"op":6})");
    EXPECT_EQ(gateway_heartbeat_payload(std::nullopt), R"({"d":null,"op":1})");
    // Any trailing slashes shrink to one before the query is added.
    EXPECT_EQ(gateway_url("wss://resume.example/"), "wss://resume.example/?v=10&encoding=json");
    EXPECT_EQ(gateway_url("wss://g.example//"), "wss://g.example/?v=10&encoding=json");

    // An interval counts only in an op 10 frame and only as a positive whole number. Zero, a
    // fraction, text or a missing d gives nullopt, so no timer can be set from them.
    for (const auto& [frame, interval] : std::vector<std::pair<json, std::optional<std::uint64_t>>>{
             {{{"op", 10}, {"d", {{"heartbeat_interval", 41250}}}}, 41250},
             {{{"op", 10}, {"d", {{"heartbeat_interval", 0}}}}, std::nullopt},
             {{{"op", 10}, {"d", {{"heartbeat_interval", 1.5}}}}, std::nullopt},
             {{{"op", 10}, {"d", {{"heartbeat_interval", "5"}}}}, std::nullopt},
             {{{"op", 11}, {"d", {{"heartbeat_interval", 5}}}}, std::nullopt},
             {{{"op", 10}}, std::nullopt}})
        EXPECT_EQ(hello_interval(frame), interval) << frame;

    EXPECT_EQ(close_action(4004).kind, CloseKind::Fatal);
    EXPECT_EQ(close_action(4013).reason, "Discord refused the connection settings. Update Qel Vevu and try again.");
    EXPECT_EQ(close_action(4009).kind, CloseKind::DropSession);
    EXPECT_EQ(close_action(1000).kind, CloseKind::Keep);

    // Without a port, wss gets 443. The brackets of an IPv6 host are removed, and a query straight
    // after the port gets a slash in front, so "?v=10" becomes "/?v=10". Another scheme, a user
    // part or a port above 65535 is refused.
    struct Addr {
        std::string url;
        bool ok, tls;
        std::string host, port, target;
    } addrs[] = {
        {"wss://gateway.example/?v=10", true, true, "gateway.example", "443", "/?v=10"},
        {"wss://127.0.0.1:9443/r/?v=10", true, true, "127.0.0.1", "9443", "/r/?v=10"},
        {"ws://[::1]:81?v=10", true, false, "::1", "81", "/?v=10"},
        {"https://gateway.example/", false, false, "", "", ""},
        {"wss://user@host/", false, false, "", "", ""},
        {"wss://host:99999/", false, false, "", "", ""},
    };
    for (const auto& a : addrs) {
        const auto parsed = parse_gateway_address(a.url);
        ASSERT_EQ(parsed.has_value(), a.ok) << a.url;
        // A refused address has no fields to compare, and reading them through the empty optional
        // would be undefined.
        if (!parsed) continue;
        EXPECT_EQ(parsed->tls, a.tls);
        EXPECT_EQ(parsed->host, a.host);
        EXPECT_EQ(parsed->port, a.port);
        EXPECT_EQ(parsed->target, a.target);
    }
    // A wss resume address may name another host. Plain ws is accepted only when the configured
    // gateway is itself plain ws on loopback and the resume host is loopback too; the port may
    // differ.
    EXPECT_TRUE(resume_url_allowed("wss://elsewhere.example", "wss://gateway.example"));
    EXPECT_FALSE(resume_url_allowed("ws://127.0.0.1:1", "wss://gateway.example"));
    EXPECT_TRUE(resume_url_allowed("ws://127.0.0.1:1", "ws://127.0.0.1:2"));
    EXPECT_FALSE(resume_url_allowed("ws://evil.example", "ws://127.0.0.1:2"));
    EXPECT_FALSE(resume_url_allowed("http://x", "ws://127.0.0.1:2"));

    for (const auto& [url, ok] : std::vector<std::pair<std::string, bool>>{
             {"https://api.example/api/v10", true}, {"http://127.0.0.1:5/api/v10", true}, {"http://localhost/x", true},
             {"http://[::1]:8/", true}, {"http://10.0.0.1/", false}, {"http://127.0.0.1.evil.example/", false},
             {"http://user@127.0.0.1/", false}, {"ftp://127.0.0.1/", false}})
        EXPECT_EQ(core::url_secure_or_loopback(url, "https", "http"), ok) << url;
}
