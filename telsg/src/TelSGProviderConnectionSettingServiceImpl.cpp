/*
 * Answers client requests about internet provider connection records by reading and writing the
 * configuration through asynchronous calls. Work on the configuration runs inside a transaction of
 * m_queue: enqueue opens it or refuses the request, the start function makes the first call, and
 * guarded completions either chain the next call or close the transaction with the answer.
 * Country, provider and preset lists come from PredefinedInternetConfig, while created and changed
 * records are written to InternetConfig. The single-field setters share setter and
 * setStringSetting, and a successful change is announced before the caller gets its answer.
 */
#include "telsg/src/TelSGProviderConnectionSettingServiceImpl.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <optional>

#include "debug/OSW_debug.h"
#include "quorlane/RpcServiceBroker.h"
#include "telsg/gen/TelSGEnums.h"
#include "telsg/runtime/RecordListText.h"
#include "telsg/src/ProviderSettingRecord.h"

namespace tsg = communication::telephoneSG;
using providersetting::settingName;
using Category = ConfigurationInterface::Category;
using P = tsg::TelSGProviderConnectionSettingServiceProcessor;

namespace {

// Serves both as the prefix of the log lines and as the name given to the transaction queue.
const char* const kName = "TelSGProviderConnectionSettingServiceImpl";
// Text of the answer prepared for a request that fails inside a completion. internalError wraps it
// in OperationNotSupported, the setters in InvalidValueException.
const char* const kInternalError = "INTERNAL TELSG ERROR";
const char* const kMaskedText = "*****";

// A transport error ends the completion: the queue answers with the request's failure answer.
void checkTransport(const tarn::armi::ErrorCode& ec) {
    // The code converts to true only on failure. Call this as the first step of a completion
    // wrapped in m_queue.guard, before touching the result arguments, because the throw relies on
    // the guard to turn it into an answer.
    if (ec) {
        OSW_ERROR("armi i/o error: %s", ec.message().c_str());
        throw boost::system::system_error(ec);
    }
}

// Used where a settingID may belong to a predefined or a manual record, that is for a single
// lookup and for the source of a copy. Code that changes a record names InternetConfig directly
// instead.
Category categoryOf(int32_t settingID) {
    return static_cast<Category>(providersetting::categoryForSettingID(settingID));
}

// Builds the exception with the offending number attached, so the client can see which value or
// settingID was refused.
exceptions::InvalidValueException invalidValue(const std::string& message, int32_t value) {
    exceptions::InvalidValueException e(message);
    e.value = value;
    // Assigning the value member does not touch its flag, so the flag is set by hand to mark the
    // field as present.
    e.isset.value = true;
    return e;
}

// A set enumeration field without a name cannot be stored.
std::optional<exceptions::InvalidValueException> outOfRange(const tsg::TelSGProviderConnectionSetting& s) {
    // An enum variable can hold a number that no enumerator names, so the value is looked up in
    // the name table. The isset test comes first: a field the client left out is not judged here
    // but is left to buildSetting. If both enum fields are bad, phoneSystem is the one reported.
    if (s.isset.phoneSystem && tsg::valueNames(s.phoneSystem)->count(s.phoneSystem) == 0) {
        return invalidValue("invalid TelSGPhoneSystem value", s.phoneSystem);
    }
    if (s.isset.pdpType && tsg::valueNames(s.pdpType)->count(s.pdpType) == 0) {
        return invalidValue("invalid TelSGPDPType value", s.pdpType);
    }
    // An empty result means that both fields are either unset or have a name.
    return std::nullopt;
}

// Searching backwards from position 0 can match only at position 0, so the rest of the text is not
// scanned. A text shorter than the prefix gives npos and therefore false.
bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

// The broker must not be null, since its default I/O service is dereferenced to build the queue.
// The queue also keeps working with this object as the processor that its responders are called
// on.
TelSGProviderConnectionSettingServiceImpl::TelSGProviderConnectionSettingServiceImpl(
    const std::shared_ptr<quorlane::RpcServiceBroker>& broker,
    const std::shared_ptr<ConfigurationProxy>& configuration,
    const std::shared_ptr<NadAdapterProxy>& nadAdapter)
    : Processor(broker, nullptr),
      m_configuration(configuration),
      m_nadAdapter(nadAdapter),
      m_queue(*broker->getDefaultIoService(), *this, kName) {}

// Common entry for client requests that need the configuration. The start function must lead to
// exactly one closeTransaction on its normal paths, while fail covers a completion that throws.
// The refuse responder is used only when no transaction could be opened.
void TelSGProviderConnectionSettingServiceImpl::enqueue(int16_t clientID, const std::string& name,
                                                        const Deferred& response,
                                                        NotSupportedResponder refuse,
                                                        telsg::RpcTransactionQueue<Processor>::Fail fail,
                                                        std::function<void()> start) {
    // A false result means the request was not accepted, so start will not answer it. The refusal
    // below is then the only answer the client receives.
    if (!m_queue.openTransaction(clientID, name, std::move(start), std::move(fail))) {
        exceptions::OperationNotSupported pending("OPERATION PENDING");
        OSW_debugOut(1, "%s::%s() respondTo_%s ( %s )", kName, name.c_str(), name.c_str(),
                     pending.toString().c_str());
        (this->*refuse)(response, pending);
    }
}

// Prepares the failure answer for requests whose errors are reported as OperationNotSupported. It
// sends nothing by itself: the result is handed to enqueue, which passes it on to the queue.
telsg::RpcTransactionQueue<P>::Fail TelSGProviderConnectionSettingServiceImpl::internalError(
    NotSupportedResponder responder, const Deferred& response, const std::string& name) {
    return m_queue.failureAnswer(responder, response, exceptions::OperationNotSupported(kInternalError),
                                 name);
}

// Logs and answers at once without opening a transaction, so it is not refused while another
// request is pending. No subscriber is recorded here.
void TelSGProviderConnectionSettingServiceImpl::subscribe(int16_t clientID, const Deferred& response,
                                                          const quorlane::RpcCallContext&) {
    OSW_debugOut(1, "%s::%s() client=%d", kName, "subscribe", clientID);
    respondTo_subscribe(response);
}

// Mirrors subscribe: it answers directly, bypasses the queue and has no client entry to remove
// here.
void TelSGProviderConnectionSettingServiceImpl::unsubscribe(int16_t clientID, const Deferred& response,
                                                            const quorlane::RpcCallContext&) {
    OSW_debugOut(1, "%s::%s() client=%d", kName, "unsubscribe", clientID);
    respondTo_unsubscribe(response);
}

// Fetches the strings whose key begins with "Country_" and turns each pair into an id and a name.
// The list keeps the order in which the configuration delivered the pairs, and no match gives an
// empty list rather than an error.
void TelSGProviderConnectionSettingServiceImpl::getProviderCountryList(int16_t clientID,
                                                                       const Deferred& response,
                                                                       const quorlane::RpcCallContext&) {
    const std::string name = "getProviderCountryList";
    OSW_debugOut(1, "%s::%s() clientID=%d", kName, name.c_str(), clientID);
    enqueue(clientID, name, response, &P::respondTo_getProviderCountryList,
            internalError(&P::respondTo_getProviderCountryList, response, name), [this, response, name] {
                // The completion captures response and name by value because it can run after this
                // function has returned, when references to the locals would dangle.
                m_configuration->getAllStrings(
                    Category::PredefinedInternetConfig, "Country_",
                    m_queue.guard([this, response, name](const ConfigurationInterface::StringPairs& strings,
                                                         const tarn::armi::ErrorCode& ec) {
                        checkTransport(ec);
                        std::vector<tsg::TelSGCountryInfo> list;
                        for (const auto& entry : strings) {
                            // The id is what follows the first underscore: for "Country_DEU" the
                            // underscore is at index 7, and substr(8) gives "DEU". A key without
                            // an underscore yields an empty id instead of an out-of-range
                            // position.
                            auto underscore = entry.first.find('_');
                            tsg::TelSGCountryInfo info;
                            info.countryID = underscore == std::string::npos
                                                 ? std::string()
                                                 : entry.first.substr(underscore + 1);
                            info.countryName = entry.second;
                            info.isset.countryID = info.isset.countryName = true;
                            list.push_back(info);
                        }
                        m_queue.closeTransaction(&P::respondTo_getProviderCountryList, response, list, name,
                                                 toString(list));
                    }));
            });
}

// Lists the providers of one country, sorted by name. The length check answers directly and opens
// no transaction, so a malformed countryID is refused in the same way whether or not another
// request is pending.
void TelSGProviderConnectionSettingServiceImpl::getProviderList(const std::string& countryID,
                                                                int16_t clientID, const Deferred& response,
                                                                const quorlane::RpcCallContext&) {
    const std::string name = "getProviderList";
    OSW_debugOut(1, "%s::%s() countryID=%s, clientID=%d", kName, name.c_str(), countryID.c_str(), clientID);
    // Only the length is checked, in bytes: "de" is refused and "deu" is accepted. A well-formed
    // but unknown country gets past this test and simply finds no strings.
    if (countryID.size() != 3) {
        exceptions::InvalidValueException invalid("INVALID countryID");
        OSW_debugOut(1, "%s::%s() respondTo_getProviderList ( %s )", kName, name.c_str(),
                     invalid.toString().c_str());
        respondTo_getProviderList(response, invalid);
        return;
    }
    enqueue(clientID, name, response, &P::respondTo_getProviderList,
            internalError(&P::respondTo_getProviderList, response, name), [this, countryID, response, name] {
                // The key prefix is built in upper case, so "deu" and "DEU" both search for
                // "Provider_DEU".
                std::string upper = countryID;
                // The lambda takes unsigned char because std::toupper is undefined for negative
                // values other than EOF, which a plain char can hold for bytes above 127.
                std::transform(upper.begin(), upper.end(), upper.begin(),
                               [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
                m_configuration->getAllStrings(
                    Category::PredefinedInternetConfig, "Provider_" + upper,
                    m_queue.guard([this, response, name](const ConfigurationInterface::StringPairs& strings,
                                                         const tarn::armi::ErrorCode& ec) {
                        checkTransport(ec);
                        std::vector<tsg::TelSGProviderInfo> list;
                        for (const auto& entry : strings) {
                            // The provider number is part of the key and the name is the value. An
                            // entry without a usable number is logged and skipped, so one bad key
                            // does not spoil the whole list.
                            auto id = providersetting::numberAfterUnderscore(entry.first, 2);
                            if (!id) {
                                OSW_ERROR("%s has no provider number, skipped", entry.first.c_str());
                                continue;
                            }
                            tsg::TelSGProviderInfo info;
                            info.providerID = *id;
                            info.providerName = entry.second;
                            info.isset.providerID = info.isset.providerName = true;
                            OSW_debugOut(1, "%s() added provider info providerID=%d providerName=%s",
                                         name.c_str(), info.providerID, info.providerName.c_str());
                            list.push_back(info);
                        }
                        // Sorting compares the names byte by byte, so upper case comes before
                        // lower case: "Zeta" is placed ahead of "alpha". Being stable, it keeps
                        // providers with equal names in the order the configuration gave them.
                        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
                            return a.providerName < b.providerName;
                        });
                        OSW_debugOut(1, "%s() return %d TelSGProviderInfo items", name.c_str(),
                                     static_cast<int>(list.size()));
                        m_queue.closeTransaction(&P::respondTo_getProviderList, response, list, name,
                                                 toString(list));
                    }));
            });
}

// Loads every collection of the predefined category and filters here by name prefix, provider and
// id range. Records that do not fit are left out one by one, and an unknown provider gives an
// empty list.
void TelSGProviderConnectionSettingServiceImpl::getProviderConnectionSettingsList(
    int32_t provider, int16_t clientID, const Deferred& response, const quorlane::RpcCallContext&) {
    const std::string name = "getProviderConnectionSettingsList";
    OSW_debugOut(1, "%s::%s() provider=%d, clientID=%d", kName, name.c_str(), provider, clientID);
    enqueue(clientID, name, response, &P::respondTo_getProviderConnectionSettingsList,
            internalError(&P::respondTo_getProviderConnectionSettingsList, response, name),
            [this, provider, response, name] {
                m_configuration->getAllPropertyCollections(
                    Category::PredefinedInternetConfig,
                    m_queue.guard([this, provider, response, name](
                                      const ConfigurationInterface::CollectionPairs& all,
                                      const tarn::armi::ErrorCode& ec) {
                        checkTransport(ec);
                        std::vector<Setting> list;
                        for (const auto& [collectionName, c] : all) {
                            // Both keys must be present before they are read below. This also
                            // drops collections in the same category that are not connection
                            // settings.
                            if (!startsWith(collectionName, providersetting::kSettingPrefix) ||
                                !c.contains("providerID") || !c.contains("settingID")) {
                                continue;
                            }
                            // A property that is present can still be unreadable as an integer.
                            // Catching std::logic_error per record lets the loop go on, whereas an
                            // escaping exception would fail the whole request.
                            try {
                                if (c.get<int32_t>("providerID") != provider)
                                    continue;
                                int32_t id = c.get<int32_t>("settingID");
                                // Predefined records must lie above 1000, because manual ones get
                                // the numbers 1 to 1000 from assignNewSettingIdForAction. So 1001
                                // is listed and 1000 is ignored, which keeps the two ranges apart
                                // for the client.
                                if (id <= 1000) {
                                    OSW_ERROR(
                                        "invalid predefined provider connection settingID=%d - ignoring", id);
                                    continue;
                                }
                            } catch (const std::logic_error& e) {
                                OSW_ERROR("%s malformed property, skipped: %s", collectionName.c_str(),
                                          e.what());
                                continue;
                            }
                            Setting setting;
                            // fillSetting reports whether the record could be converted, and only
                            // converted records reach the list.
                            if (providersetting::fillSetting(collectionName, c, setting))
                                list.push_back(setting);
                        }
                        OSW_debugOut(1, "%s() return %d TelSGProviderConnectionSetting items", name.c_str(),
                                     static_cast<int>(list.size()));
                        m_queue.closeTransaction(&P::respondTo_getProviderConnectionSettingsList, response,
                                                 list, name, toString(list));
                    }));
            });
}

// Looks up one record in the category that its settingID belongs to. A missing record is not an
// error here: the client receives a default-constructed setting, so callers have to recognise that
// case from its fields.
void TelSGProviderConnectionSettingServiceImpl::getProviderConnectionSetting(
    int32_t settingID, int16_t clientID, const Deferred& response, const quorlane::RpcCallContext&) {
    const std::string name = "getProviderConnectionSetting";
    OSW_debugOut(1, "%s::%s() settingID=%d, clientID=%d", kName, name.c_str(), settingID, clientID);
    enqueue(clientID, name, response, &P::respondTo_getProviderConnectionSetting,
            internalError(&P::respondTo_getProviderConnectionSetting, response, name),
            [this, settingID, response, name] {
                m_configuration->getPropertyCollection(
                    categoryOf(settingID), settingName(settingID),
                    m_queue.guard([this, settingID, response, name](
                                      const std::pair<bool, util::ParcelCollection>& found,
                                      const tarn::armi::ErrorCode& ec) {
                        checkTransport(ec);
                        Setting setting;
                        // The collection is read only if the flag in first says it was found;
                        // otherwise setting stays as constructed.
                        if (found.first)
                            providersetting::fillSetting(settingName(settingID), found.second, setting);
                        m_queue.closeTransaction(&P::respondTo_getProviderConnectionSetting, response,
                                                 setting, name, setting.toString());
                    }));
            });
}

// Finds a free id for a manual record and passes it to action, or passes -1 when the range is used
// up. It must run inside an open transaction, and action has to see to closing it. On a transport
// error action is not called and the queue gives the failure answer.
void TelSGProviderConnectionSettingServiceImpl::assignNewSettingIdForAction(
    std::function<void(int32_t)> action) {
    m_configuration->getAllPropertyNames(
        Category::InternetConfig, providersetting::kSettingPrefix,
        m_queue.guard([action](const std::vector<std::string>& names, const tarn::armi::ErrorCode& ec) {
            checkTransport(ec);
            // Starting at 0 makes the first manual record number 1 when no names are found.
            int32_t highest = 0;
            for (const auto& propertyName : names) {
                // A name without a number cannot take part in the maximum, so it is logged and
                // passed over.
                auto id = providersetting::numberAfterUnderscore(propertyName, 1);
                if (!id) {
                    OSW_ERROR("invalid ProviderConnectionSetting property name, exception: %s", "stoi");
                    continue;
                }
                highest = std::max(highest, *id);
            }
            // The highest id handed out is 1000: a maximum of 999 still yields 1000, but a maximum
            // of 1000 stops here. Going further would enter the range of the predefined records.
            if (highest >= 1000) {
                OSW_ERROR("identifier limit reached for manual provider connection settingID");
                action(-1);
                return;
            }
            // The next id follows the maximum and does not fill gaps: existing ids 1, 2 and 7 give
            // 8, not 3.
            action(highest + 1);
        }));
}

// Creates a manual record from the emptyManualSetting template in three steps: pick an id, store
// the collection, answer with the resulting setting. The answer is sent only after the
// configuration has confirmed the write.
void TelSGProviderConnectionSettingServiceImpl::createEmptyManualProviderConnectionSetting(
    int16_t clientID, const Deferred& response, const quorlane::RpcCallContext&) {
    const std::string name = "createEmptyManualProviderConnectionSetting";
    OSW_debugOut(1, "%s::%s() clientID=%d", kName, name.c_str(), clientID);
    enqueue(clientID, name, response, &P::respondTo_createEmptyManualProviderConnectionSetting,
            internalError(&P::respondTo_createEmptyManualProviderConnectionSetting, response, name),
            [this, response, name] {
                assignNewSettingIdForAction([this, response, name](int32_t id) {
                    // Ids start at 1, so this catches the -1 sent when the range is used up. The
                    // transaction must be closed here because no further completion will follow.
                    if (id < 1) {
                        m_queue.closeTransaction(
                            &P::respondTo_createEmptyManualProviderConnectionSetting, response,
                            exceptions::OperationNotSupported("COULD NOT ASSIGN A SETTING ID"), name);
                        return;
                    }
                    util::ParcelCollection c = providersetting::emptyManualSetting(id);
                    // The completion keeps its own copy of c, so the answer can be built from what
                    // was written without reading the record back.
                    m_configuration->setPropertyCollection(
                        Category::InternetConfig, settingName(id), c,
                        m_queue.guard([this, response, name, id, c](const tarn::armi::ErrorCode& ec) {
                            checkTransport(ec);
                            Setting setting;
                            // The record is already stored at this point, so a failed conversion
                            // is only logged and the client still gets an answer.
                            if (!providersetting::fillSetting(settingName(id), c, setting)) {
                                OSW_debugOut(
                                    1, "%s() warning: conversion to TelSGProviderConnectionSetting failed",
                                    name.c_str());
                            }
                            m_queue.closeTransaction(&P::respondTo_createEmptyManualProviderConnectionSetting,
                                                     response, setting, name, setting.toString());
                        }));
                });
            });
}

// Copies an existing record into a new manual one. The id is chosen first, then the source is
// read, then the copy is written, all within one transaction. The new record is stored in
// InternetConfig even if the source is a predefined one.
void TelSGProviderConnectionSettingServiceImpl::createManualProviderConnectionSetting(
    int32_t settingID, int16_t clientID, const Deferred& response, const quorlane::RpcCallContext&) {
    const std::string name = "createManualProviderConnectionSetting";
    OSW_debugOut(1, "%s::%s() settingID=%d, clientID=%d", kName, name.c_str(), settingID, clientID);
    enqueue(
        clientID, name, response, &P::respondTo_createManualProviderConnectionSetting,
        internalError(&P::respondTo_createManualProviderConnectionSetting, response, name),
        [this, settingID, response, name] {
            assignNewSettingIdForAction([this, settingID, response, name](int32_t id) {
                // The range can be used up here as well, but this request reports it as
                // InvalidValueException, where the empty variant uses OperationNotSupported.
                if (id < 1) {
                    m_queue.closeTransaction(
                        &P::respondTo_createManualProviderConnectionSetting, response,
                        exceptions::InvalidValueException("COULD NOT ASSIGN A SETTING ID"), name);
                    return;
                }
                m_configuration->getPropertyCollection(
                    categoryOf(settingID), settingName(settingID),
                    m_queue.guard([this, settingID, response, name, id](
                                      const std::pair<bool, util::ParcelCollection>& found,
                                      const tarn::armi::ErrorCode& ec) {
                        checkTransport(ec);
                        // Nothing has been written yet, so a missing source ends the request
                        // without leaving a partial record. The id that was picked is not reserved
                        // anywhere and will be offered again.
                        if (!found.first) {
                            OSW_ERROR("could not find %s in current configuration",
                                      settingName(settingID).c_str());
                            m_queue.closeTransaction(
                                &P::respondTo_createManualProviderConnectionSetting, response,
                                exceptions::InvalidValueException("COULD NOT CREATE ITEM"), name);
                            return;
                        }
                        util::ParcelCollection copy = found.second;
                        // The copied settingID still names the source. Copying record 1005 to new
                        // id 8 has to store 8, or the content would disagree with the name it is
                        // stored under.
                        copy.remove("settingID");
                        copy.add<int32_t>("settingID") = id;
                        m_configuration->setPropertyCollection(
                            Category::InternetConfig, settingName(id), copy,
                            m_queue.guard([this, response, name, id, copy](const tarn::armi::ErrorCode& ec2) {
                                checkTransport(ec2);
                                Setting setting;
                                // As with the empty variant, the write is already done, so a
                                // failed conversion is logged and the answer is sent regardless.
                                if (!providersetting::fillSetting(settingName(id), copy, setting)) {
                                    OSW_ERROR("conversion to TelSGProviderConnectionSetting failed");
                                }
                                m_queue.closeTransaction(&P::respondTo_createManualProviderConnectionSetting,
                                                         response, setting, name, setting.toString());
                            }));
                    }));
            });
        });
}

// Changes one key of a manual record by reading the collection, editing a copy and writing the
// whole copy back, so the other keys keep the values just read. Exactly one of onSuccess and
// onError is called unless a step throws; then the queue's failure answer applies. Both callbacks
// are responsible for closing the transaction.
void TelSGProviderConnectionSettingServiceImpl::setStringSetting(
    int32_t settingID, const std::string& key, const std::string& text, const std::string& shownText,
    std::function<void(const Setting&)> onSuccess,
    std::function<void(const exceptions::InvalidValueException&)> onError) {
    const std::string name = settingName(settingID);
    // Only InternetConfig is searched, so an id that exists just as a predefined record is
    // reported as not found and cannot be changed through this path.
    m_configuration->getPropertyCollection(
        Category::InternetConfig, name,
        m_queue.guard(
            [this, settingID, key, text, shownText, name, onSuccess, onError](
                const std::pair<bool, util::ParcelCollection>& found, const tarn::armi::ErrorCode& ec) {
                checkTransport(ec);
                if (!found.first) {
                    OSW_ERROR("could not find %s in current configuration", name.c_str());
                    onError(invalidValue("invalid settingID, not found", settingID));
                    return;
                }
                util::ParcelCollection copy = found.second;
                providersetting::setText(copy, key, text);
                // Prints shownText in place of text, which lets a caller keep the stored value out
                // of this line.
                OSW_debugOut(1, "%s() %s: %s changed to %s", "setStringSetting", name.c_str(), key.c_str(),
                             shownText.c_str());
                m_configuration->setPropertyCollection(
                    Category::InternetConfig, name, copy,
                    m_queue.guard([name, copy, onSuccess](const tarn::armi::ErrorCode& ec2) {
                        checkTransport(ec2);
                        Setting setting;
                        // The setting handed to onSuccess is rebuilt from the full edited
                        // collection, so the change event carries the whole record and not just
                        // the altered key.
                        providersetting::fillSetting(name, copy, setting);
                        onSuccess(setting);
                    }));
            }));
}

// Shared path of the single-field setters. The three responders are overloads of one response: ok
// for success, invalid for an unknown id or an internal failure, refuse for a request that arrives
// while another is pending.
void TelSGProviderConnectionSettingServiceImpl::setter(int32_t settingsID, const std::string& key,
                                                       const std::string& text, const std::string& shownText,
                                                       int16_t clientID, const Deferred& response,
                                                       const std::string& name, VoidResponder ok,
                                                       InvalidResponder invalid,
                                                       NotSupportedResponder refuse) {
    OSW_debugOut(1, "%s::%s() settingsID=%d, %s=%s, clientID=%d", kName, name.c_str(), settingsID,
                 key.c_str(), shownText.c_str(), clientID);
    // Built here rather than with internalError because setters report an internal failure as
    // InvalidValueException.
    auto fail =
        m_queue.failureAnswer(invalid, response, exceptions::InvalidValueException(kInternalError), name);
    enqueue(clientID, name, response, refuse, fail,
            [this, settingsID, key, text, shownText, clientID, response, name, ok, invalid] {
                setStringSetting(
                    settingsID, key, text, shownText,
                    [this, clientID, response, name, ok](const Setting& setting) {
                        OSW_debugOut(1,
                                     "%s::%s() providerConnectionSettingChanged (connection=%s, clientID=%d)",
                                     kName, name.c_str(), setting.toString().c_str(), clientID);
                        // The change is announced before the transaction is closed, so the event
                        // goes out ahead of the answer. The clientID lets receivers tell who made
                        // the change.
                        providerConnectionSettingChanged(setting, clientID, 0);
                        m_queue.closeTransaction(ok, response, name);
                    },
                    [this, response, name, invalid](const exceptions::InvalidValueException& e) {
                        m_queue.closeTransaction(invalid, response, e, name);
                    });
            });
}

// Stores the enumerator as the text that toString gives. A number without a name is refused before
// enqueue, so it gets its answer even while another request is pending and the configuration is
// not touched.
void TelSGProviderConnectionSettingServiceImpl::setPhoneSystem(int32_t settingsID,
                                                               const tsg::TelSGPhoneSystem::type& phoneSystem,
                                                               int16_t clientID, const Deferred& response,
                                                               const quorlane::RpcCallContext&) {
    if (tsg::valueNames(phoneSystem)->count(phoneSystem) == 0) {
        auto e = invalidValue("invalid TelSGPhoneSystem value", phoneSystem);
        OSW_debugOut(1, "%s::%s() respondTo_setPhoneSystem (%s)", kName, "setPhoneSystem",
                     e.toString().c_str());
        respondTo_setPhoneSystem(response, e);
        return;
    }
    const std::string text = toString(phoneSystem);
    // The same name is passed three times on purpose: the parameter types of setter select the
    // overload for success, for InvalidValueException and for OperationNotSupported.
    setter(settingsID, "phoneSystem", text, text, clientID, response, "setPhoneSystem",
           &P::respondTo_setPhoneSystem, &P::respondTo_setPhoneSystem, &P::respondTo_setPhoneSystem);
}

// Works like setPhoneSystem: the value is checked against the name table first, then stored as
// text under "pdpType".
void TelSGProviderConnectionSettingServiceImpl::setPDPType(int32_t settingsID,
                                                           const tsg::TelSGPDPType::type& pdpType,
                                                           int16_t clientID, const Deferred& response,
                                                           const quorlane::RpcCallContext&) {
    if (tsg::valueNames(pdpType)->count(pdpType) == 0) {
        auto e = invalidValue("invalid TelSGPDPType value", pdpType);
        OSW_debugOut(1, "%s::%s() respondTo_setPDPType (%s)", kName, "setPDPType", e.toString().c_str());
        respondTo_setPDPType(response, e);
        return;
    }
    const std::string text = toString(pdpType);
    setter(settingsID, "pdpType", text, text, clientID, response, "setPDPType", &P::respondTo_setPDPType,
           &P::respondTo_setPDPType, &P::respondTo_setPDPType);
}

// Generates a setter for a plain text field. #method turns the method name into the logged request
// name and ## joins it to respondTo_, so the method argument must match an existing response
// exactly. The shown argument may refer to the parameter called value. The text is passed on
// without a check of its content.
#define TELSG_TEXT_SETTER(method, key, shown)                                                            \
    void TelSGProviderConnectionSettingServiceImpl::method(int32_t settingsID, const std::string& value, \
                                                           int16_t clientID, const Deferred& response,   \
                                                           const quorlane::RpcCallContext&) {            \
        setter(settingsID, key, value, shown, clientID, response, #method, &P::respondTo_##method,       \
               &P::respondTo_##method, &P::respondTo_##method);                                          \
    }

// The last argument decides what setter prints for the field: value shows the new text,
// kMaskedText prints asterisks for the user ID and the password.
TELSG_TEXT_SETTER(setProviderName, "providerName", value)
TELSG_TEXT_SETTER(setAccessPointName, "accessPointName", value)
TELSG_TEXT_SETTER(setDialString, "dialString", value)
TELSG_TEXT_SETTER(setUserID, "userID", kMaskedText)
TELSG_TEXT_SETTER(setPassword, "password", kMaskedText)
TELSG_TEXT_SETTER(setPrimaryDNSServerAddress, "primaryDNSServerAddress", value)
TELSG_TEXT_SETTER(setSecondaryDNSServerAddress, "secondaryDNSServerAddress", value)
#undef TELSG_TEXT_SETTER

void TelSGProviderConnectionSettingServiceImpl::setAutoDNSStatus(int32_t settingsID, bool isActivated,
                                                                 int16_t clientID, const Deferred& response,
                                                                 const quorlane::RpcCallContext&) {
    // The flag is stored as text like the other fields, so it can use the same setter path.
    const std::string text = isActivated ? "true" : "false";
    setter(settingsID, "autoDNS", text, text, clientID, response, "setAutoDNSStatus",
           &P::respondTo_setAutoDNSStatus, &P::respondTo_setAutoDNSStatus, &P::respondTo_setAutoDNSStatus);
}

// Replaces a whole manual record. The checks run in a fixed order, and the first that fails
// decides the answer: the record must exist, set enum fields must have a name, and buildSetting
// must find every field it requires. Nothing is written until all of them have passed.
void TelSGProviderConnectionSettingServiceImpl::setProviderConnectionSetting(
    int32_t settingID, const Setting& newSettings, int16_t clientID, const Deferred& response,
    const quorlane::RpcCallContext&) {
    const std::string name = "setProviderConnectionSetting";
    OSW_debugOut(1, "%s::%s() settingID=%d, newSettings=%s, clientID=%d", kName, name.c_str(), settingID,
                 newSettings.toString().c_str(), clientID);
    // Internal failures are reported as InvalidValueException, as in setter, while a pending
    // request still leads to OperationNotSupported through enqueue.
    auto fail = m_queue.failureAnswer(&P::respondTo_setProviderConnectionSetting, response,
                                      exceptions::InvalidValueException(kInternalError), name);
    enqueue(clientID, name, response, &P::respondTo_setProviderConnectionSetting, fail,
            [this, settingID, newSettings, clientID, response, name] {
                const std::string collectionName = settingName(settingID);
                m_configuration->getPropertyCollection(
                    Category::InternetConfig, collectionName,
                    m_queue.guard([this, settingID, newSettings, clientID, response, name, collectionName](
                                      const std::pair<bool, util::ParcelCollection>& found,
                                      const tarn::armi::ErrorCode& ec) {
                        checkTransport(ec);
                        // The stored record is fetched only to learn whether it exists; its
                        // content is not merged into the new one. This keeps the call from
                        // creating records under ids that were never assigned.
                        if (!found.first) {
                            OSW_ERROR("could not find %s in current configuration", collectionName.c_str());
                            m_queue.closeTransaction(&P::respondTo_setProviderConnectionSetting, response,
                                                     invalidValue("invalid settingID - not found", settingID),
                                                     name);
                            return;
                        }
                        // Has to come before buildSetting, which would otherwise be handed an enum
                        // value that has no name to store.
                        if (auto bad = outOfRange(newSettings)) {
                            m_queue.closeTransaction(&P::respondTo_setProviderConnectionSetting, response,
                                                     *bad, name);
                            return;
                        }
                        util::ParcelCollection c;
                        // The collection starts empty and is filled from newSettings alone. The
                        // optional returned holds the name of a missing field and is empty on
                        // success, so a value here means the request must stop. The name goes into
                        // the message and the settingID into the value.
                        if (auto missing = providersetting::buildSetting(settingID, newSettings, c)) {
                            m_queue.closeTransaction(
                                &P::respondTo_setProviderConnectionSetting, response,
                                invalidValue("invalid settings - missing " + *missing, settingID), name);
                            return;
                        }
                        OSW_debugOut(1, "%s() set new settings for %s", name.c_str(), collectionName.c_str());
                        m_configuration->setPropertyCollection(
                            Category::InternetConfig, collectionName, c,
                            m_queue.guard([this, newSettings, clientID, response,
                                           name](const tarn::armi::ErrorCode& ec2) {
                                checkTransport(ec2);
                                OSW_debugOut(
                                    1,
                                    "%s::%s() providerConnectionSettingChanged (newSettings=%s, clienID=%d)",
                                    kName, name.c_str(), newSettings.toString().c_str(), clientID);
                                // Announces the settings as the client sent them, unlike the
                                // single-field setters, which announce a setting rebuilt from the
                                // stored collection. It happens only once the write has succeeded,
                                // and before the answer.
                                providerConnectionSettingChanged(newSettings, clientID, 0);
                                m_queue.closeTransaction(&P::respondTo_setProviderConnectionSetting, response,
                                                         name);
                            }));
                    }));
            });
}

// Internal lookup without a client response: it collects the predefined settings whose home
// network list matches mcc and mnc, and passes them to done. No match gives an empty list. A
// transport error throws before done is reached, so a caller must not take the callback for
// granted.
void TelSGProviderConnectionSettingServiceImpl::findConnectionSettingsForNetwork(
    uint16_t mcc, uint16_t mnc, std::function<void(const NetworkSettings&)> done) {
    m_queue.openTransaction(
        [this, mcc, mnc, done] {
            m_configuration->getAllPropertyCollections(
                Category::PredefinedInternetConfig,
                m_queue.guard([this, mcc, mnc, done](const ConfigurationInterface::CollectionPairs& all,
                                                     const tarn::armi::ErrorCode& ec) {
                    checkTransport(ec);
                    NetworkSettings found;
                    for (const auto& [collectionName, c] : all) {
                        // Records without a homeNetworkIdentity cannot be matched to a network and
                        // are passed over, as are collections with another prefix.
                        if (!startsWith(collectionName, providersetting::kSettingPrefix) ||
                            !c.contains("homeNetworkIdentity")) {
                            continue;
                        }
                        std::string identity;
                        // An unreadable property costs only its own record; the scan goes on with
                        // the next one.
                        try {
                            identity = c.get<std::string>("homeNetworkIdentity");
                        } catch (const std::logic_error& e) {
                            OSW_ERROR("%s malformed property, skipped: %s", collectionName.c_str(), e.what());
                            continue;
                        }
                        // Splits the identity text at commas. For "26201,26206" the first comma is
                        // at 5, so the first piece is "26201" and start becomes 6; the next search
                        // finds no comma, the piece is "26206" and the loop ends.
                        std::string::size_type start = 0;
                        // The comparison includes equality, so an empty text or one ending in a
                        // comma still yields a last, empty piece. start never exceeds the size,
                        // which keeps substr within its allowed range.
                        while (start <= identity.size()) {
                            auto comma = identity.find(',', start);
                            // Without a further comma the piece runs to the end of the text;
                            // otherwise its length is the distance to the comma, which is itself
                            // left out.
                            std::string piece = identity.substr(
                                start, comma == std::string::npos ? std::string::npos : comma - start);
                            if (providersetting::homeNetworkMatches(piece, mcc, mnc)) {
                                Setting setting;
                                // A match counts only if the record can also be converted, since
                                // the result is built from the converted setting.
                                if (providersetting::fillSetting(collectionName, c, setting)) {
                                    OSW_debugOut(1, "%s::%s() found provider %s for mcc=%d mnc=%d", kName,
                                                 "findConnectionSettingsForNetwork",
                                                 setting.providerName.c_str(), mcc, mnc);
                                    found.push_back(providersetting::toConnectivity(setting));
                                }
                            }
                            if (comma == std::string::npos)
                                break;
                            start = comma + 1;
                        }
                    }
                    OSW_debugOut(1, "%s() return %d ProviderConnectionSetting items",
                                 "findConnectionSettingsForNetwork", static_cast<int>(found.size()));
                    // The transaction is closed before done runs, so the callback works outside it
                    // and its duration does not keep the transaction open.
                    m_queue.closeTransaction();
                    done(found);
                }));
        },
        nullptr);
}
