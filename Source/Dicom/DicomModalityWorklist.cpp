/*
 * Runs a Modality Worklist C-FIND through a DicomPacsCommunication client and builds the default
 * query for it. getWorklist collects each response dataset into a vector through the find
 * callback, and returns an empty vector when the client throws a runtime_error.
 * createMinimalRequest builds a dataset of empty attributes that a caller can pass to getWorklist
 * as the query.
 */
#include "Dicom/DicomModalityWorklist.h"

#include <VexalumaFramework/Core/Log.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <fmt/format.h>

#include <stdexcept>

namespace Vexaluma::Dicom {

std::vector<std::unique_ptr<DcmDataset>> ModalityWorklist::getWorklist(
	DicomPacsConfiguration configuration, DcmDataset& query, std::atomic<bool>* abortFlag)
{
	std::vector<std::unique_ptr<DcmDataset>> results;
	try
	{
		DicomPacsCommunication client(configuration);
		client.registerErrorHandler(
			[](Error const& error) { VEXALUMA_LOG(Log::Level::Error, "DICOM", "{}", error.message); });
		// Each response dataset is moved into results in the order it arrives. The abort flag is
		// handed on unchanged.
		client.sendFindRequest(
			DicomPacsCommunication::ModalityWorklistInformationModel, query,
			[&results](std::unique_ptr<DcmDataset> dataset) { results.push_back(std::move(dataset)); }, abortFlag);
	}
	catch (std::runtime_error const& e)
	{
		VEXALUMA_LOG(Log::Level::Error, "", "Modality Worklist C-FIND failed with {}", e.what());
		// Datasets gathered before the exception are dropped, so this path returns an empty list
		// rather than the partial one.
		return {};
	}
	return results;
}

std::unique_ptr<DcmDataset> ModalityWorklist::createMinimalRequest()
{
	auto dataset = std::make_unique<DcmDataset>();
	DcmItem* step = nullptr;
	// Item 0 of the sequence is created when it is absent. The dataset owns it, and step points
	// into it.
	OFCondition condition = dataset->findOrCreateSequenceItem(DCM_ScheduledProcedureStepSequence, step, 0);
	if (condition.bad() || !step)
	{
		VEXALUMA_LOG(Log::Level::Error, "", "Could not create ScheduledProcedureStepSequence: {}", condition.text());
		return nullptr;
	}
	// An empty element asks the provider to return that attribute with universal matching. OFTrue
	// replaces an existing element with the same tag, so no tag appears twice.
	for (DcmTagKey const& tag : {DCM_ScheduledStationAETitle, DCM_ScheduledProcedureStepStartDate,
			 DCM_ScheduledProcedureStepStartTime, DCM_Modality, DCM_ScheduledPerformingPhysicianName,
			 DCM_ScheduledProcedureStepDescription, DCM_ScheduledProcedureStepID})
		step->insertEmptyElement(tag, OFTrue);
	for (DcmTagKey const& tag : {DCM_RequestedProcedureID, DCM_RequestedProcedureDescription, DCM_StudyInstanceUID,
			 DCM_RequestedProcedurePriority, DCM_PatientTransportArrangements, DCM_AccessionNumber,
			 DCM_RequestingPhysician, DCM_ReferringPhysicianName, DCM_AdmissionID, DCM_CurrentPatientLocation,
			 DCM_ReferencedPatientSequence, DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex,
			 DCM_PatientWeight, DCM_ConfidentialityConstraintOnPatientDataDescription, DCM_PatientState,
			 DCM_PregnancyStatus, DCM_MedicalAlerts, DCM_Allergies, DCM_SpecialNeeds})
		dataset->insertEmptyElement(tag, OFTrue);
	return dataset;
}

} // namespace Vexaluma::Dicom
