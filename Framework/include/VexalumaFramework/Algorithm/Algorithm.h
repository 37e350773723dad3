#pragma once
// Base of every algorithm a factory can create: configurable, computes once per call, hands its output over.
#include <VexalumaFramework/Config/Configurable.h>
#include <VexalumaFramework/Config/Properties.h>
#include <VexalumaFramework/Data/DataList.h>

#include <memory>
#include <string>

namespace Vexaluma {

class Progress;

class Algorithm : public Configurable
{
public:
	/// What the factory that created the algorithm recorded: the descriptor id, the display name and the input.
	struct FactoryInfo
	{
		std::string id;
		std::string name;
		DataList data;
	};

	Algorithm();
	~Algorithm() override;

	virtual void compute() = 0;
	/// Hands the output of the last compute() to the caller. The base has none.
	virtual OwningDataList takeOutput();
	virtual void setProgress(Progress* progress);
	Progress* progress() const { return m_progress; }
	/// The result of the last compute(); -1 before the first run.
	virtual int status() const;
	/// Whether the algorithm stays usable when `data` (one of its inputs) is deleted. The base says no.
	virtual bool survivesDataDeletion(Data const* data) const;

	void setFactoryInfo(FactoryInfo info) { m_factoryInfo = std::move(info); }
	FactoryInfo const& factoryInfo() const { return m_factoryInfo; }
	DataList const& inputData() const { return m_factoryInfo.data; }
	void setInputData(DataList data) { m_factoryInfo.data = std::move(data); }

	/// The configuration cut down to the parameters whose attribute "useroption" is "r" (kept when `readOnly`)
	/// or "rw" (kept when `readWrite`); sub-blocks are kept when they keep a parameter. Named after the factory id.
	std::unique_ptr<Properties> userOptions(bool readOnly, bool readWrite) const;

protected:
	int m_status = -1;

private:
	Progress* m_progress = nullptr;
	FactoryInfo m_factoryInfo;
};

} // namespace Vexaluma
