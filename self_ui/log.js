// Placeholder until this screen lands: the frame shows the screen's name.
SELF_VIEWS.log = {
  render: function (el) {
    el.innerHTML = '<div class="s-card"><h2>' + esc(t('nav.log')) + '</h2><p class="s-mut">' + esc(t('common.planned')) + '</p></div>';
  },
};
