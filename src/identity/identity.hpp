// The card holder's identity and address records, built from the TLV records
// of the card's identity file and address file. Decoding never fails: a
// missing tag leaves its member empty.
//
//   auto recs = tlv::ParseSimplified(bytes);
//   identity::Identity id = identity::ParseIdentity(identity::MapTags(*recs));
//   identity::forEachField(id, [](std::string_view key, const auto& value) { ... });
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tlv/tlv.hpp"

namespace velora::identity {

// Tag byte to value; the last record with a tag wins.
using TagTable = std::unordered_map<std::uint8_t, std::span<const std::uint8_t>>;

struct Identity {
  std::string FileStructureVersion;
  std::string CardNumber;
  std::string ChipNumberHex;
  std::string ValidityBegin;
  std::string ValidityEnd;
  std::string IssuingMunicipality;
  std::string NationalNumber;
  std::string Surname;
  std::string GivenNames;
  std::string ThirdGivenInitial;
  std::string Nationality;
  std::string BirthLocation;
  std::string BirthDate;
  std::string Gender;
  std::string Nobility;
  std::string DocumentType;
  std::string SpecialStatus;
  std::string PhotoHashHex;
  std::string Duplicata;
  std::string SpecialOrganization;
  bool MemberOfFamily = false;
  std::string Protection;
  std::string WorkPermitMention;
  std::string EmployerVAT1;
  std::string EmployerVAT2;
  std::string RegionalFileNumber;
  std::string BasicKeyHashHex;
  std::string BrexitMention1;
  std::string BrexitMention2;
  std::string Mention1D;
  std::string Mention1E;
  std::string EURegistrationDate;
};

struct Address {
  std::string FileStructureVersion;
  std::string StreetAndNumber;
  std::string Zip;
  std::string Municipality;
};

TagTable MapTags(const std::vector<tlv::TLV>& tlvs);
Identity ParseIdentity(const TagTable& tags);
Address ParseAddress(const TagTable& tags);

// "DD MMM YYYY", "DD.MM.YYYY" and the like as "YYYY-MM-DD"; anything not
// recognised comes back unchanged.
std::string normalizeBirthDate(const std::string& raw);
bool isAllDigits(std::string_view s);

// Calls f(jsonKey, value) for every member in record order; value is a
// const std::string& or, for member_of_family, a bool. The JSON writer
// leaves out empty texts and false.
template <class F>
void forEachField(const Identity& id, F&& f) {
  f("file_structure_version", id.FileStructureVersion);
  f("card_number", id.CardNumber);
  f("chip_number_hex", id.ChipNumberHex);
  f("validity_begin_date", id.ValidityBegin);
  f("validity_end_date", id.ValidityEnd);
  f("issuing_municipality", id.IssuingMunicipality);
  f("national_number", id.NationalNumber);
  f("surname", id.Surname);
  f("given_names", id.GivenNames);
  f("third_given_initial", id.ThirdGivenInitial);
  f("nationality", id.Nationality);
  f("birth_location", id.BirthLocation);
  f("birth_date", id.BirthDate);
  f("gender", id.Gender);
  f("nobility", id.Nobility);
  f("document_type", id.DocumentType);
  f("special_status", id.SpecialStatus);
  f("photo_hash_sha384_hex", id.PhotoHashHex);
  f("duplicata", id.Duplicata);
  f("special_organization", id.SpecialOrganization);
  f("member_of_family", id.MemberOfFamily);
  f("date_and_country_of_protection", id.Protection);
  f("work_permit_mention", id.WorkPermitMention);
  f("employer_vat_1", id.EmployerVAT1);
  f("employer_vat_2", id.EmployerVAT2);
  f("regional_file_number", id.RegionalFileNumber);
  f("basic_key_hash_sha384_hex", id.BasicKeyHashHex);
  f("brexit_mention_1", id.BrexitMention1);
  f("brexit_mention_2", id.BrexitMention2);
  f("mention_1d", id.Mention1D);
  f("mention_1e", id.Mention1E);
  f("eu_registration_date", id.EURegistrationDate);
}

template <class F>
void forEachField(const Address& a, F&& f) {
  f("file_structure_version", a.FileStructureVersion);
  f("street_and_number", a.StreetAndNumber);
  f("zip", a.Zip);
  f("municipality", a.Municipality);
}

}  // namespace velora::identity
