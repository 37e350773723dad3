#pragma once
// Queries a worklist provider for its scheduled procedure steps.
#include "Dicom/DicomPacsCommunication.h"

#include <atomic>
#include <memory>
#include <vector>

class DcmDataset;

namespace Vexaluma::Dicom {

class ModalityWorklist
{
public:
	/// Runs a Modality Worklist C-FIND with `query` and returns the matching datasets in the order their
	/// responses arrived. Failures are logged on the "DICOM" channel (one message per problem) and give
	/// what was received until then. A raised abort flag ends the query after the response at hand.
	static std::vector<std::unique_ptr<DcmDataset>> getWorklist(
		DicomPacsConfiguration configuration, DcmDataset& query, std::atomic<bool>* abortFlag);

	/// A query that asks for the common worklist attributes with universal matching: one Scheduled Procedure
	/// Step item with 7 empty attributes and 22 further empty attributes. Null when the sequence item cannot
	/// be made.
	static std::unique_ptr<DcmDataset> createMinimalRequest();
};

} // namespace Vexaluma::Dicom
