/*
 * Keeps one RTStructureAnnotation per shown RT-structure cloud in m_annotations, together with the
 * (host view, GL view) pairs it was added to. show creates the entry and the rendering component
 * on first use and records the pair. hide, view deletion and GL view destruction drop pairs. Cloud
 * deletion and the handler's destruction remove the annotation from each recorded GL view before
 * it is destroyed. The recorded pairs are what limits these removals to GL views that have not
 * been reported gone.
 */
#include "Dicom/RTStructureDataDisplayHandler.h"

#include "Dicom/RTStructureAnnotation.h"
#include "Dicom/RTStructureDataComponent.h"
#include "Dicom/RTStructureRenderingDataComponent.h"

#include <VexalumaFramework/Data/PointCloud.h>
#include <VexalumaFramework/GL/GlView.h>
#include <VexalumaFramework/GUI/PropertiesPanel.h>
#include <VexalumaFramework/GUI/View.h>

#include <QWidget>

#include <algorithm>

namespace Vexaluma::Dicom {

namespace {
// Pixels between the options panel's edge and its editors.
constexpr int kOptionsPanelMargin = 8;
} // namespace

RTStructureDataDisplayHandler::RTStructureDataDisplayHandler() = default;

RTStructureDataDisplayHandler::~RTStructureDataDisplayHandler()
{
	for (auto& [data, entry] : m_annotations)
		detach(entry);
	m_annotations.clear();
}

bool RTStructureDataDisplayHandler::handlesType(Data const* data) const
{
	auto const* cloud = dynamic_cast<PointCloud const*>(data);
	return cloud && cloud->components().get<RTStructureDataComponent>();
}

bool RTStructureDataDisplayHandler::canBeShownInView(Data const*, GUI::View const& view) const
{
	GlView const* gl = view.glView();
	return gl && (dynamic_cast<GlSliceView const*>(gl) || dynamic_cast<GlVolumeView const*>(gl));
}

void RTStructureDataDisplayHandler::show(Data* data, GUI::View& view)
{
	auto* cloud = dynamic_cast<PointCloud*>(data);
	if (!cloud)
		return;
	// The deletion signal is connected only when the entry is created, so each cloud is connected
	// once however often it is shown.
	auto found = m_annotations.find(data);
	if (found == m_annotations.end())
	{
		Entry entry;
		entry.annotation = std::make_unique<RTStructureAnnotation>(cloud);
		found = m_annotations.emplace(data, std::move(entry)).first;
		cloud->signalDeleted.connect(this, &RTStructureDataDisplayHandler::onDataDeleted);
		// What the annotation draws is built once, from the cloud as it is when first shown.
		if (!cloud->components().get<RTStructureRenderingDataComponent>())
			if (auto rendering = RTStructureRenderingDataComponent::build(*cloud))
				cloud->components().add(std::move(rendering));
	}
	if (GlView* gl = view.glView())
	{
		// The annotation is added on every show. Only the pair is deduplicated, so a second show
		// in the same view records nothing new.
		gl->addObject(found->second.annotation.get());
		auto& views = found->second.views;
		if (std::none_of(views.begin(), views.end(), [&](Shown const& s) { return s.view == &view && s.gl == gl; }))
		{
			views.push_back({&view, gl});
			// A GL view's destruction signal is connected each time a new pair with it is
			// recorded, in any entry.
			gl->signalDestroyed.connect(this, &RTStructureDataDisplayHandler::onGlViewDestroyed);
		}
	}
}

void RTStructureDataDisplayHandler::hide(Data* data, GUI::View& view)
{
	auto found = m_annotations.find(data);
	if (found == m_annotations.end())
		return;
	if (GlView* gl = view.glView())
	{
		// The object is removed even if the pair was never recorded. forget then drops the pair,
		// so detach no longer touches this GL view.
		gl->removeObject(found->second.annotation.get());
		forget(found->second, view);
	}
}

void RTStructureDataDisplayHandler::onViewDeleted(GUI::View& view)
{
	// Only the records change here: no removeObject call is made on the view that is going.
	for (auto& [data, entry] : m_annotations)
		forget(entry, view);
}

void RTStructureDataDisplayHandler::forget(Entry& entry, GUI::View const& view)
{
	GlView const* gl = view.glView();
	auto& views = entry.views;
	// Example: with pairs (V, G1) and (W, G2), forgetting V while V reports G2 drops both pairs.
	views.erase(std::remove_if(
					views.begin(), views.end(), [&](Shown const& s) { return s.view == &view || (gl && s.gl == gl); }),
		views.end());
}

void RTStructureDataDisplayHandler::onGlViewDestroyed(GlView* gl)
{
	// Called on the GL view's own destruction, so no removeObject call is made on it. Only the
	// pairs holding that pointer go.
	for (auto& [data, entry] : m_annotations)
		entry.views.erase(
			std::remove_if(entry.views.begin(), entry.views.end(), [gl](Shown const& shown) { return shown.gl == gl; }),
			entry.views.end());
}

void RTStructureDataDisplayHandler::onDataDeleted(Data const* data)
{
	auto found = m_annotations.find(data);
	if (found == m_annotations.end())
		return;
	// The views must not keep drawing an annotation that is about to go.
	detach(found->second);
	// Erasing the entry destroys the annotation. A later show of the same data pointer makes a new
	// annotation with default settings.
	m_annotations.erase(found);
}

void RTStructureDataDisplayHandler::detach(Entry& entry)
{
	for (Shown const& shown : entry.views)
		shown.gl->removeObject(entry.annotation.get());
	entry.views.clear();
}

RTStructureAnnotation* RTStructureDataDisplayHandler::annotation(Data const* data) const
{
	auto found = m_annotations.find(data);
	return found == m_annotations.end() ? nullptr : found->second.annotation.get();
}

std::unique_ptr<QWidget> RTStructureDataDisplayHandler::createDisplayOptionsWidget(
	Data* data, GUI::DisplayBase& display, GUI::View&) const
{
	if (!dynamic_cast<PointCloud*>(data))
		return nullptr;
	RTStructureAnnotation const* annotation = this->annotation(data);
	if (!annotation)
		return nullptr;
	// A snapshot of the annotation's current parameters seeds the panel's editors.
	Properties properties;
	annotation->configuration(&properties);
	// The annotation is looked up on each change: the panel may outlive the point cloud and its annotation.
	return GUI::createPropertiesPanel(
		properties,
		[this, data, &display](Properties const& values) {
			RTStructureAnnotation* current = this->annotation(data);
			if (!current)
				return;
			// Edited values go back through configure, and display.update() redraws. The display
			// is captured by reference and the handler by pointer, so both must outlive the panel.
			current->configure(&values);
			display.update();
		},
		kOptionsPanelMargin);
}

} // namespace Vexaluma::Dicom
