/*
 * Turns the text of a script into a FakeNodeScript, one statement per line. FakeNodeParseScript
 * splits a line into words and either stores a setting directly or, for "on", hands the words to
 * ParseRule, which reads the conditions and then calls ParseAction for each action. The action
 * parsers share one word index, which each moves past what it has used. Errors go up as a reason
 * text, and the line number is added at the top. Codes and names are checked here, so a typing
 * mistake fails at loading and not in the middle of a run.
 */
#include "tools/FakeNode/FakeNodeScript.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace
{

// Splits a line into words; a double-quoted word keeps its blanks and takes escapes. A ';' outside
// quotes is a word of its own.
bool SplitLine(const std::string& line, std::vector<std::string>* words, std::string* error)
{
    words->clear();
    size_t i = 0;
    while (i < line.size())
    {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r')
        {
            i++;
        }
        else if (c == '#')
        {
            // Starts a comment only where a word could start; inside a bare word, as in a#b, it is
            // an ordinary character.
            break;
        }
        else if (c == ';')
        {
            words->push_back(";");
            i++;
        }
        else if (c == '"')
        {
            std::string word;
            // The loop stops on the closing quote, or at the line's end if there is none, so a
            // string cannot span lines.
            for (i++; i < line.size() && line[i] != '"'; i++)
            {
                if (line[i] == '\\' && i + 1 < line.size())
                {
                    // Takes the escaped character here, so that an escaped quote does not end the
                    // word. Apart from n and t, a character stands for itself.
                    const char escaped = line[++i];
                    word += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
                }
                else
                {
                    word += line[i];
                }
            }
            if (i >= line.size())
            {
                *error = "unterminated string";
                return false;
            }
            i++;
            // Pushed even when empty, so that a pair of quotes counts as a value.
            words->push_back(word);
        }
        else
        {
            const size_t start = i;
            // A quote inside a bare word does not open a string: ab"c d" becomes the two words
            // ab"c and d".
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != ';' && line[i] != '\r')
                i++;
            words->push_back(line.substr(start, i - start));
        }
    }
    return true;
}

// Base 0 accepts decimal, 0x hexadecimal and octal with a leading zero, so 010 is 8. The whole
// word has to be a number: 12ms is refused. On failure the value is left untouched.
bool Number(const std::string& word, uint32_t* value)
{
    if (word.empty())
        return false;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(word.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the result, which could land back in the 32-bit
    // range, so the sign is checked separately. A number too long for it comes back as the largest
    // value and fails the range check.
    if (*end || number > UINT32_MAX || word[0] == '-')
        return false;
    *value = uint32_t(number);
    return true;
}

bool State(const std::string& word, uint32_t* state)
{
    for (uint32_t s = 0; s < GENERAL_STATE__COUNT; s++)
        if (word == CtrlStateName(s))
        {
            *state = s;
            return true;
        }
    // A number is taken without comparing it to GENERAL_STATE__COUNT, so a script can also report
    // a state that has no name.
    return Number(word, state);
}

// Two digits make one byte: 0aff gives 0x0a and 0xff. Bytes are appended, and those before a bad
// pair stay in the vector on failure.
bool Hex(const std::string& text, std::vector<uint8_t>* bytes)
{
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2)
    {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (*end)
            return false;
        bytes->push_back(uint8_t(value));
    }
    return true;
}

bool ReadBodyFile(const std::string& path, const std::string& directory, std::vector<uint8_t>* bytes)
{
    // A relative path is looked up in the given directory; an absolute path, or any path when no
    // directory is given, is used as it stands.
    const std::string full = path.empty() || path[0] == '/' || directory.empty() ? path : directory + "/" + path;
    std::ifstream file(full, std::ios::binary);
    if (!file)
        return false;
    // Replaces earlier bytes, where Hex appends to them.
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// The next word of the action, unless the action ends (';' or the line's end).
bool NextWord(const std::vector<std::string>& words, size_t* at, std::string* word)
{
    // Leaves the index on the ';', so that ParseRule finds it there and skips it.
    if (*at >= words.size() || words[*at] == ";")
        return false;
    *word = words[(*at)++];
    return true;
}

// The value of a reply's body option: a body by name, the bytes of hex: or of file:.
bool ParseReplyBody(const std::string& value, FakeNodeAction* action, const std::string& directory, std::string* error)
{
    static const std::pair<const char*, FAKE_BODY> named[] = {{"status", FAKE_BODY__STATUS},
                                                              {"config", FAKE_BODY__CONFIG},
                                                              {"log", FAKE_BODY__LOG},
                                                              {"empty", FAKE_BODY__EMPTY},
                                                              {"request", FAKE_BODY__REQUEST}};
    for (const auto& [name, body] : named)
        if (value == name)
        {
            action->body = body;
            return true;
        }
    // Malformed hex does not match here and ends in the "unknown body" error below.
    if (value.rfind("hex:", 0) == 0 && Hex(value.substr(4), &action->hexBody))
    {
        action->body = FAKE_BODY__HEX;
        return true;
    }
    if (value.rfind("file:", 0) == 0)
    {
        if (!ReadBodyFile(value.substr(5), directory, &action->hexBody))
        {
            *error = "cannot read body file " + value.substr(5);
            return false;
        }
        // The file is read once, while parsing; from here on its bytes are treated like a hex
        // body.
        action->body = FAKE_BODY__HEX;
        return true;
    }
    *error = "unknown body " + value;
    return false;
}

// reply <code|name> [option value]...
bool ParseReply(const std::vector<std::string>& words, size_t* at, FakeNodeAction* action, const std::string& directory,
                std::string* error)
{
    std::string word;
    // FakeNodeParseCommand returns 0 for an unknown word, so the assignment is also the check. A
    // request code is known but refused by the second test.
    if (!NextWord(words, at, &word) || !(action->command = FakeNodeParseCommand(word)) ||
        !CtrlIsReplyOrNotification(action->command))
    {
        *error = "reply needs a reply or notification code";
        return false;
    }
    // Options are read in pairs up to a ';' or the line's end. The action after a reply therefore
    // needs a ';' before it: in "reply 200 close", close would be taken for an option without a
    // value.
    while (NextWord(words, at, &word))
    {
        std::string value;
        if (!NextWord(words, at, &value))
        {
            *error = "reply option " + word + " needs a value";
            return false;
        }
        uint32_t number = 0;
        // If the value is not a number, the branch is skipped and the last else reports the option
        // with its value.
        if (word == "error" && Number(value, &number))
        {
            action->errorCode = number;
        }
        else if (word == "text")
        {
            action->text = value;
        }
        else if (word == "id" && Number(value, &number))
        {
            // The flag is kept apart from the number so that an id of 0 can be sent on purpose.
            action->overrideRequestId = true;
            action->requestId = number;
        }
        else if (word == "step" && Number(value, &number))
        {
            action->overrideStep = true;
            action->step = number;
        }
        else if (word == "body")
        {
            if (!ParseReplyBody(value, action, directory, error))
                return false;
        }
        else
        {
            *error = "bad reply option " + word + " " + value;
            return false;
        }
    }
    return true;
}

// There is no range check, so values above 1 go through to the progress packet as written.
bool ProgressFraction(const std::string& word, FakeNodeAction* action)
{
    char* end = nullptr;
    action->progress = std::strtof(word.c_str(), &end);
    return !*end;
}

// Gives Number the signature the table below expects. The delay and the state share the field
// value, and the action's kind tells which one it is.
bool Milliseconds(const std::string& word, FakeNodeAction* action)
{
    return Number(word, &action->value);
}

bool NewState(const std::string& word, FakeNodeAction* action)
{
    return State(word, &action->value);
}

// The actions besides reply: a verb and at most one value.
struct SimpleAction
{
    const char* verb;
    FAKE_ACTION kind;
    bool (*parseValue)(const std::string& word, FakeNodeAction* action);  // null: no value
    const char* needs;                                                    // the error when the value is wrong
};

// A new action without options needs a row here and a case in FakeNode::Act.
const SimpleAction kSimpleActions[] = {
    {"delay", FAKE_ACTION__DELAY, Milliseconds, "delay needs milliseconds"},
    {"state", FAKE_ACTION__STATE, NewState, "state needs a state name"},
    {"progress", FAKE_ACTION__PROGRESS, ProgressFraction, "progress needs a fraction"},
    {"silence", FAKE_ACTION__SILENCE, nullptr, ""},
    {"close", FAKE_ACTION__CLOSE, nullptr, ""},
    {"hang", FAKE_ACTION__HANG, nullptr, ""},
};

// Reads one action from words[*at] on; stops at ';' or the end.
bool ParseAction(const std::vector<std::string>& words, size_t* at, FakeNodeAction* action,
                 const std::string& directory, std::string* error)
{
    // The caller has to make sure that a word is left at the index and that it is not ';'.
    const std::string& verb = words[(*at)++];
    if (verb == "reply")
    {
        action->kind = FAKE_ACTION__REPLY;
        return ParseReply(words, at, action, directory, error);
    }
    for (const SimpleAction& simple : kSimpleActions)
    {
        if (verb != simple.verb)
            continue;
        action->kind = simple.kind;
        std::string word;
        // An action without a value returns with the index just behind its verb. The next word is
        // then read as a new action, so "silence close" works without a ';', while "close now"
        // fails on "now".
        if (!simple.parseValue || (NextWord(words, at, &word) && simple.parseValue(word, action)))
            return true;
        *error = simple.needs;
        return false;
    }
    *error = "unknown action " + verb;
    return false;
}

// Reads: on <request> [step n] [times n] do <action> [; <action>]...
bool ParseRule(const std::vector<std::string>& words, FakeNodeRule* rule, const std::string& directory,
               std::string* error)
{
    // Word 0 is the "on" that brought the caller here.
    size_t at = 1;
    if (at >= words.size() || !(rule->request = FakeNodeParseCommand(words[at])) || !CtrlIsRequest(rule->request))
    {
        *error = "on needs a request code or name";
        return false;
    }
    // Options take two words each, so the index lands on "do" or past the end.
    for (at++; at < words.size() && words[at] != "do"; at += 2)
    {
        uint32_t number = 0;
        if (at + 1 >= words.size() || !Number(words[at + 1], &number))
        {
            *error = "bad rule option " + words[at];
            return false;
        }
        if (words[at] == "step")
        {
            // A flag of its own lets a rule ask for step 0; without it the rule matches any step.
            rule->matchStep = true;
            rule->step = number;
        }
        else if (words[at] == "times")
        {
            // Writing times 0 is the same as leaving it out: FakeNode::Serve reads 0 as no limit.
            rule->times = number;
        }
        else
        {
            *error = "bad rule option " + words[at];
            return false;
        }
    }
    if (at >= words.size())
    {
        *error = "rule without do";
        return false;
    }
    for (at++; at < words.size();)
    {
        // Skipping these one by one makes repeated and trailing separators harmless.
        if (words[at] == ";")
        {
            at++;
            continue;
        }
        // A new object for each action, so that options of one reply do not carry over to the
        // next.
        FakeNodeAction action;
        if (!ParseAction(words, &at, &action, directory, error))
            return false;
        rule->actions.push_back(action);
    }
    // A rule meant to give no answer has to say so with "silence".
    if (rule->actions.empty())
    {
        *error = "rule without actions";
        return false;
    }
    return true;
}

}  // namespace

// Accepts a number or a name and returns 0 for anything else, so callers can test the result
// directly. Numbers must be known codes too.
uint32_t FakeNodeParseCommand(const std::string& word)
{
    uint32_t number = 0;
    if (Number(word, &number))
        return CtrlIsRequest(number) || CtrlIsReplyOrNotification(number) ? number : 0;
    // Walks the whole range from the first request to the last notification and skips the codes in
    // between that are neither.
    for (uint32_t code = CTRL_REQUEST__FIRST; code <= CTRL_NOTIFICATION__LAST; code++)
        if ((CtrlIsRequest(code) || CtrlIsReplyOrNotification(code)) && word == CtrlCommandName(code))
            return code;
    return 0;
}

// Settings are written straight into the script: statements that are absent leave the caller's
// values, a repeated setting overwrites, and rules are added in order. Parsing stops at the first
// bad line with the earlier ones already applied, so the script should not be used after a false
// result.
bool FakeNodeParseScript(const std::string& text, FakeNodeScript* script, std::string* error,
                         const std::string& directory)
{
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> words;
    for (int number = 1; std::getline(lines, line); number++)
    {
        std::string reason;
        bool ok = SplitLine(line, &words, &reason);
        // Blank lines and lines with only a comment give no words and are passed over, but they
        // count for the line number.
        if (ok && !words.empty())
        {
            const std::string& key = words[0];
            uint32_t value = 0;
            if (key == "on")
            {
                // Filled apart from the script, so that a rule that fails halfway is not added.
                FakeNodeRule rule;
                ok = ParseRule(words, &rule, directory, &reason);
                if (ok)
                    script->rules.push_back(rule);
            }
            else if (key == "devices")
            {
                uint32_t type = 0;
                // The comma expressions set the type and yield true, which lets names and numbers
                // share one condition. The limit of 16 also bounds the resize below.
                ok = words.size() >= 2 &&
                     (words[1] == "camera"   ? (type = 0, true)
                      : words[1] == "sensor" ? (type = 1, true)
                                             : Number(words[1], &type)) &&
                     type < 16;
                if (ok)
                {
                    // With "devices sensor 2 0 1" as the first such line, type 0 gets an empty
                    // list and type 1 gets 2, 0, 1: two devices on node 1, none on node 2, one on
                    // node 3.
                    if (script->devices.size() <= type)
                        script->devices.resize(type + 1);
                    // A later line for the same type replaces the earlier counts instead of adding
                    // to them.
                    script->devices[type].clear();
                    for (size_t i = 2; ok && i < words.size(); i++)
                        ok = Number(words[i], &value) && (script->devices[type].push_back(value), true);
                }
                if (!ok)
                    reason = "devices <type> <count per node...>";
            }
            else if (words.size() != 2)
            {
                // The statements below read words[1] without a check, which this branch makes
                // possible. It also catches an unknown statement that does not have exactly one
                // value.
                ok = false;
                reason = key + " needs one value";
            }
            else if (key == "node")
            {
                ok = Number(words[1], &script->nodeId) && script->nodeId >= 1 && script->nodeId <= CTRL_MAX_NODE_ID;
            }
            else if (key == "cluster")
            {
                // The longest name accepted has 63 bytes.
                ok = words[1].size() < 64;
                script->clusterName = words[1];
            }
            else if (key == "nodes")
            {
                ok = Number(words[1], &script->nodeCount) && script->nodeCount <= CTRL_MAX_NODE_ID;
            }
            else if (key == "state")
            {
                ok = State(words[1], &script->state);
            }
            else if (key == "version")
            {
                ok = Number(words[1], &script->version);
            }
            else if (key == "stream-address")
            {
                in_addr address;
                ok = inet_pton(AF_INET, words[1].c_str(), &address) == 1;
                // Kept in network byte order, as inet_pton delivers it.
                script->streamAddress = address.s_addr;
            }
            else if (key == "log")
            {
                script->logText = words[1];
            }
            else if (key == "param-bound")
            {
                // FakeNode::Run multiplies this value. The largest one accepted, 153391689, times
                // 28 gives 4294967292, which still fits 32 bits.
                ok = Number(words[1], &script->parameterBound) && script->parameterBound <= 0xFFFFFFFFu / 28;
            }
            else if (key == "recording-progress")
            {
                // A period below 10 ms is refused, and so is 0, the value that FakeNode reads as
                // no progress.
                ok = Number(words[1], &script->recordingProgressMs) && script->recordingProgressMs >= 10;
            }
            else
            {
                ok = false;
                reason = "unknown statement " + key;
            }
            // Covers the statements above that only set ok; the others have given a more exact
            // reason.
            if (!ok && reason.empty())
                reason = "bad value for " + key;
        }
        if (!ok)
        {
            *error = "line " + std::to_string(number) + ": " + reason;
            return false;
        }
    }
    return true;
}
