// Loading of "http" and "https" locations: the instances of a study, series or instance on a DICOMweb server.
#include "Dicom/DicomDatasetCache.h"

#include "Dicom/DicomCharset.h"
#include "Dicom/WebClient.h"

#include <VexalumaFramework/Core/Log.h>
#include <VexalumaFramework/Network/AuthorizationProvider.h>
#include <VexalumaFramework/Network/HttpError.h>
#include <VexalumaFramework/Progress/Progress.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <optional>
#include <string>

namespace Vexaluma::Dicom {

namespace {

/// How many times the provider is asked to renew its credentials for one location after the server kept
/// refusing them. Each round already holds the web client's own renewals, so a provider that always agrees
/// ends here instead of looping for ever.
constexpr int maxAuthorizationRounds = 3;

/// The server's base path and the resource path of a location: the resource starts at the last "/studies".
struct DicomWebPath
{
	std::string base;
	std::string resource;
};

std::optional<DicomWebPath> splitDicomWebPath(std::string const& path)
{
	auto const at = path.rfind("/studies");
	// A line break never belongs to a resource path; such a path names no endpoint.
	if (at == std::string::npos || path.find_first_of("\r\n") != std::string::npos)
		return std::nullopt;
	return DicomWebPath{path.substr(0, at), path.substr(at)};
}

} // namespace

void DatasetCache::registerHttpError(Network::HttpError const& error)
{
	Error::Code const code =
		error.status() == Network::HttpStatus::Unauthorized ? Error::HttpUnauthorized : Error::FailedHttpRequest;
	registerError(Error(code, Error::Failure, error.message()));
}

std::vector<std::shared_ptr<DcmDataset>> DatasetCache::loadFromHttp(
	Filesystem::Url const& url, std::vector<std::string>* fileNames, Progress* progress)
{
	std::string const urlText = displayText(url);
	auto const parts = splitDicomWebPath(url.path());
	if (!parts)
	{
		registerError(Error(Error::BadLocation, Error::Failure,
			"The URL " + urlText + " is not a valid DICOMweb endpoint (i.e. containing /studies)"));
		return {};
	}

	// Credentials come from the authorization provider alone: the server's URL keeps no user information
	// (libcurl would otherwise log in with it on its own) and no query.
	Filesystem::Url base = url;
	base.setUser(std::string());
	base.setPassword(std::string());
	base.setQuery(std::string());
	base.setFragment(std::string());
	base.setPath(parts->base);
	WebClient client(base, this);
	std::shared_ptr<Network::AuthorizationProvider> const provider = authorizationProvider();
	client.setAuthorizationProvider(provider);

	Progress::Task task = progress ? progress->addTask(0, "Downloading...") : Progress::Task();
	std::string reason;
	for (int round = 1;; ++round)
	{
		if (provider && !provider->authorizeRequest(url, reason))
			return {};
		std::vector<Charset::DatasetText> texts;
		std::vector<std::string> skipped;
		auto result = client.downloadInstances(parts->resource, &task, &texts, &skipped);
		if (task.wasCanceled())
		{
			registerError(
				Error(Error::DataNotCreated, Error::Warning, "Loading over DICOMweb was cancelled: " + urlText));
			return {};
		}
		if (result.hasValue())
		{
			std::vector<std::shared_ptr<DcmDataset>> datasets = std::move(result.value());
			for (std::string const& why : skipped)
				registerError(Error(Error::UnreadableFile, Error::Failure, why + " (" + urlText + ")"));
			if (datasets.empty())
				registerError(Error(Error::DataNotCreated, Error::Failure,
					"The DICOMweb server answered without any instance: " + urlText));
			// Each is named by the location, as the instances of a PACS are, so that every record of the load
			// says where its data came from.
			for (std::size_t i = 0; i < texts.size(); ++i)
				if (auto const record = Charset::datasetTextRecord(texts[i], urlText))
					registerError(*record);
			if (fileNames)
				fileNames->assign(datasets.size(), urlText);
			// Nothing from a server is kept in the cache, but it is pseudonymised like every other dataset
			// that is loaded, exactly once.
			AnonymizationProfile const profile = syncProfile();
			for (auto const& dataset : datasets)
				if (dataset)
					pseudonymise(dataset, profile);
			VEXALUMA_LOG(Log::Level::Trace, "DICOM", "Retrieved {} datasets from {}", datasets.size(), urlText);
			return datasets;
		}
		Network::HttpError const& error = result.error();
		if (!provider || error.status() != Network::HttpStatus::Unauthorized || round >= maxAuthorizationRounds)
		{
			registerHttpError(error);
			return {};
		}
		reason = error.message();
	}
}

} // namespace Vexaluma::Dicom
