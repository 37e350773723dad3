#pragma once
// Pseudonymisation of parsed datasets: profile tables (tag -> action) and the walker that applies them.
//
// Replacement UIDs and patient numbers are kept in process-wide maps, so one incoming UID always becomes the
// same replacement and one Patient ID the same patient number for the life of the process, on every thread.
#include "Dicom/DicomError.h"

#include <map>
#include <string>

class DcmDataset;

namespace Vexaluma::Dicom {

/// Stored as an integer by the plug-in setting "anonymisePatients".
enum class AnonymizationProfile : int
{
	None = 0,
	Relaxed = 1,
	Strict = 2
};

/// Action texts of a profile table: "D", "Z", "Z/D" replace the value with a dummy; "X" and "X/D" remove the
/// attribute; "X/Z", "X/Z/D" and "X/Z/U*" empty it (a sequence loses its items), so that an attribute the
/// object must carry stays present; "U" replaces a UID consistently; "K" keeps it. Any other text keeps the
/// attribute and logs a warning.
using AnonymizationTable = std::map<TagProxy, std::string>;

/// The basic confidentiality profile (276 entries); built on first use, never changed afterwards.
AnonymizationTable const& tagDeidentificationActionBasicProfile();
/// The Strict profile: the basic profile and every entry it lacks of the standard's current table (DICOM PS3.15
/// 2026d, Table E.1-1), read with the same action texts, and its rows for the overlay groups: Overlay Data and
/// Overlay Comments, listed under group 6000, stand for every even group from 6000 to 60FF.
AnonymizationTable const& tagDeidentificationActionStrictProfile();
/// The basic profile that keeps study and series descriptions, acquisition date and time and every UID.
AnonymizationTable const& tagDeidentificationActionRelaxedProfile();

namespace Utils {

/// The start of the value written into De-identification Method (0012,0063) of every dataset whose patient
/// got a pseudonym here; a token of the process run follows it. A dataset that carries this run's value, and
/// whose name and ID have the pseudonym's form, keeps its pseudonym when it is treated again (a dataset
/// received from a PACS is treated again by the cache); pseudonyms of other runs are numbered afresh.
inline constexpr char const* pseudonymMethodText = "Vexaluma patient pseudonym";

/// Applies a profile table to the dataset in place, nested sequences included. An entry of group 6000 applies to
/// that element of every overlay group (even groups 6000 to 60FF) that the table does not list on its own. Private attributes (odd
/// groups) that the table does not list are removed unless `keepPrivate`; curve groups (50xx) are always
/// removed. Items of a sequence that the table replaces by a dummy have every unlisted text attribute
/// replaced by its dummy too. Attributes whose VR holds no dummy are removed. Replacement UIDs that this
/// process handed out are not replaced again, so treating a dataset twice changes nothing more.
/// Thread-safe; the dataset belongs to the caller for the duration of the call.
void anonymize(DcmDataset& dataset, AnonymizationTable const& profile, bool keepPrivate);
/// Relaxed and Strict apply their tables; None (and any other value) leaves the dataset untouched.
void anonymize(DcmDataset& dataset, AnonymizationProfile profile, bool keepPrivate);
/// As the above, keeping what arrived: `originals` (emptied first) gets a copy of each attribute of the dataset, as
/// it was, that the profile changes, removes or changes anything in (a sequence whole), and of the attributes that
/// mark a dataset as pseudonymised. False when a copy could not be kept: `originals` then lacks it.
bool anonymize(DcmDataset& dataset, AnonymizationProfile profile, bool keepPrivate, DcmDataset& originals);
/// The Strict profile.
void anonymize(DcmDataset& dataset, bool keepPrivate);
/// Whether the UID is one of the replacements that pseudonymisation handed out in this process, or one that this
/// process generated for a dataset it wrote under a profile that replaces UIDs.
bool isReplacementUid(std::string const& uid);
/// Takes note of a UID that this process generated for a dataset it writes under `profile`. Under a profile that
/// replaces UIDs the new UID is pseudonymous from the start, and a later treatment keeps it as it keeps a
/// replacement: the written files, loaded again (or read as referenced files), still name the instances they hold,
/// so a series saved under Strict and a segmentation naming its files reference each other. Under a profile that
/// keeps UIDs, or none, nothing is noted: the written file may identify the patient, and a pseudonymised output
/// must not share a UID with it.
void noteGeneratedUid(std::string const& uid, AnonymizationProfile profile);

} // namespace Utils
} // namespace Vexaluma::Dicom
