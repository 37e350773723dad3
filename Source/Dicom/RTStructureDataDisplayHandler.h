#pragma once
// Shows RT-structure point clouds in slice and volume views: one annotation per cloud, shared by every view
// that shows it, destroyed with the cloud; and a panel for the annotation's display options.
#include <VexalumaFramework/Core/Signal.h>
#include <VexalumaFramework/GUI/DataDisplayHandler.h>

#include <memory>
#include <unordered_map>
#include <vector>

namespace Vexaluma {
class GlView;
class RTStructureAnnotation;
} // namespace Vexaluma

namespace Vexaluma::Dicom {

class RTStructureDataDisplayHandler : public DataDisplayHandler, public SignalReceiver
{
public:
	RTStructureDataDisplayHandler();
	/// Takes every annotation out of the views it is in, then destroys it.
	~RTStructureDataDisplayHandler() override;

	/// A point cloud carrying an RTStructureDataComponent.
	bool handlesType(Data const* data) const override;
	/// Views that draw through a slice or volume GL view.
	bool canBeShownInView(Data const* data, GUI::View const& view) const override;
	/// Adds the cloud's annotation (made on first show) to the view's GL view.
	void show(Data* data, GUI::View& view) override;
	/// Takes the cloud's annotation out of the view; it keeps its settings for a later show.
	void hide(Data* data, GUI::View& view) override;
	/// Forgets the view, so that no annotation is taken out of it after it has gone.
	void onViewDeleted(GUI::View& view) override;
	std::unique_ptr<QWidget> createDisplayOptionsWidget(
		Data* data, GUI::DisplayBase& display, GUI::View& view) const override;

	/// Connected to each shown cloud's deletion: the annotation leaves every view, then goes.
	void onDataDeleted(Data const* data);
	/// Connected to the destruction of each GL view an annotation was added to: the view is forgotten.
	void onGlViewDestroyed(GlView* gl);

	/// The annotation of a data object, or null.
	RTStructureAnnotation* annotation(Data const* data) const;

private:
	// A view the annotation was added to: the host's view, by which the host says that it goes, and its GL view,
	// which says so itself when it is destroyed. Either notice drops the pair, whatever the host's view still
	// reports as its GL view.
	struct Shown
	{
		GUI::View const* view;
		GlView* gl;
	};
	struct Entry
	{
		std::unique_ptr<RTStructureAnnotation> annotation;
		std::vector<Shown> views;
	};
	void detach(Entry& entry);
	// Drops the host's view, and any entry of the GL view it reports, from the views of the entry.
	static void forget(Entry& entry, GUI::View const& view);

	std::unordered_map<Data const*, Entry> m_annotations;
};

} // namespace Vexaluma::Dicom
